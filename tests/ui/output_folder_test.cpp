#include "output_folder.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <filesystem>
#include <fstream>

using zentrova::test::ListFolder;
using zentrova::test::TTempDir;

class TOutputFolderTest : public QObject {
    Q_OBJECT

  private slots:
    // Entries are "Tiles<N>/" for a folder and "Tiles<N>" for a plain file, below Output.
    void FirstNumberWithoutAFolderWins_data() {
        QTest::addColumn<QStringList>("Entries");
        QTest::addColumn<QString>("Chosen");
        QTest::newRow("no Output folder") << QStringList{} << "Tiles1";
        QTest::newRow("empty Output folder") << QStringList{""} << "Tiles1";
        QTest::newRow("Tiles1 and Tiles2") << QStringList{"Tiles1/", "Tiles2/"} << "Tiles3";
        QTest::newRow("gap at Tiles1") << QStringList{"Tiles2/"} << "Tiles1";
        QTest::newRow("plain file Tiles1") << QStringList{"Tiles1"} << "Tiles1";
        QTest::newRow("plain file after a folder") << QStringList{"Tiles1/", "Tiles2"} << "Tiles2";
        QTest::newRow("leading zero is another name")
            << QStringList{"Tiles1/", "Tiles02/"} << "Tiles2";
    }
    void FirstNumberWithoutAFolderWins() {
        QFETCH(QStringList, Entries);
        QFETCH(QString, Chosen);
        TTempDir Temp;
        const std::string Output = Temp / "Output";
        for (const QString& Entry : Entries) {
            std::filesystem::create_directories(Output);
            const std::string Path = Output + "/" + Entry.toStdString();
            if (Entry.endsWith('/'))
                std::filesystem::create_directory(Path);
            else if (!Entry.isEmpty())
                std::ofstream(Path) << "not a folder";
        }
        const auto Before = ListFolder(Output);
        const auto TopBefore = ListFolder(Temp.Path());

        QCOMPARE(zentrova::NextOutputFolderIn(Temp.Path()), Output + "/" + Chosen.toStdString());
        QCOMPARE(ListFolder(Output), Before);
        QCOMPARE(ListFolder(Temp.Path()), TopBefore);
    }

    void RunningExecutablesFolderIsTheBase() {
        const std::string Folder = QCoreApplication::applicationDirPath().toStdString();
        QCOMPARE(zentrova::ExecutableFolder(), Folder);
        QVERIFY(zentrova::NextOutputFolder().starts_with(Folder + "/Output/Tiles"));
    }
};

QTEST_GUILESS_MAIN(TOutputFolderTest)
#include "output_folder_test.moc"
