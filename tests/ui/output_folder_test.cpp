/*
 * Checks how the next numbered output folder is chosen, how it is claimed on disk, and which base
 * folder it goes below. Choosing must leave the disk as it was, so its tests compare folder
 * listings taken before and after the call. Claiming makes the folder, so its tests compare the
 * returned path with what then exists, also when several threads claim at once. The trees are
 * built in temporary folders, and the pictures folder tests also change HOME and XDG_CONFIG_HOME,
 * which belong to the whole process and are put back at scope end.
 */
#include "output_folder.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using zentrova::test::ListFolder;
using zentrova::test::TTempDir;

namespace {

// Sets an environment variable for its lifetime (unset when Value is empty) and puts back
// what was there.
class TEnvironmentValue {
  public:
    TEnvironmentValue(const char* Name, const std::string& Value) : FName(Name) {
        // qgetenv gives an empty array both for an unset variable and for an empty one, so the
        // separate check is what lets the destructor tell them apart.
        if (qEnvironmentVariableIsSet(Name))
            FBefore = qgetenv(Name);
        Value.empty() ? qunsetenv(Name) : qputenv(Name, QByteArray::fromStdString(Value));
    }
    // Tests whether a value was stored, not whether it is empty. Two guards on one variable must
    // nest or follow each other, since each puts back what it found when it was made.
    ~TEnvironmentValue() { FBefore ? qputenv(FName, *FBefore) : qunsetenv(FName); }

  private:
    // Kept as a pointer, not copied, so the name must outlive the guard; string literals do.
    const char* FName;
    std::optional<QByteArray> FBefore;
};

// Makes Output when there are Entries, and in it a folder for each "Tiles<N>/" and a plain file
// for each "Tiles<N>"; "" makes only Output.
void MakeEntries(const std::string& Output, const QStringList& Entries) {
    for (const QString& Entry : Entries) {
        // Inside the loop, so an empty list leaves Output absent; for later entries the folder
        // exists already and the call does nothing.
        std::filesystem::create_directories(Output);
        const std::string Path = Output + "/" + Entry.toStdString();
        if (Entry.endsWith('/'))
            std::filesystem::create_directory(Path);
        else if (!Entry.isEmpty())
            std::ofstream(Path) << "not a folder";
    }
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with _data adds. QFETCH
// finds a column by its name and type, so both must match addColumn.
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
        // The lowest free number wins, not the one after the highest: with Tiles2 alone the choice
        // is Tiles1.
        QTest::newRow("gap at Tiles1") << QStringList{"Tiles2/"} << "Tiles1";
        // For the choice a plain file does not take a number. The claim then fails on such a file,
        // as tested further down.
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
        MakeEntries(Output, Entries);
        const auto Before = ListFolder(Output);
        // Output itself shows up in this listing, so making an empty Output would be noticed here
        // even though its own listing stays empty.
        const auto TopBefore = ListFolder(Temp.Path());

        QCOMPARE(zentrova::NextOutputFolderIn(Temp.Path()), Output + "/" + Chosen.toStdString());
        QCOMPARE(ListFolder(Output), Before);
        QCOMPARE(ListFolder(Temp.Path()), TopBefore);
    }

    // Entries as above; Candidate and Claimed are names below Output.
    void ClaimMakesTheFirstFreeFolderFromTheCandidateOn_data() {
        QTest::addColumn<QStringList>("Entries");
        QTest::addColumn<QString>("Candidate");
        QTest::addColumn<QString>("Claimed");
        QTest::newRow("no Output folder") << QStringList{} << "Tiles1"
                                          << "Tiles1";
        QTest::newRow("made by another run meanwhile") << QStringList{"Tiles1/"} << "Tiles1"
                                                       << "Tiles2";
        QTest::newRow("several made meanwhile")
            << QStringList{"Tiles1/", "Tiles2/", "Tiles3/"} << "Tiles1"
            << "Tiles4";
        // The search goes upward from the candidate and never back: Tiles2 is taken, so Tiles3 is
        // next although Tiles1 is free.
        QTest::newRow("a free number below stays free") << QStringList{"Tiles2/"} << "Tiles2"
                                                        << "Tiles3";
        // The number is counted up as a whole, 9 to 10, and the higher Tiles99 does not push it to
        // 100.
        QTest::newRow("one more digit") << QStringList{"Tiles9/", "Tiles99/"} << "Tiles9"
                                        << "Tiles10";
    }
    void ClaimMakesTheFirstFreeFolderFromTheCandidateOn() {
        QFETCH(QStringList, Entries);
        QFETCH(QString, Candidate);
        QFETCH(QString, Claimed);
        TTempDir Temp;
        const std::string Output = Temp / "Output";
        MakeEntries(Output, Entries);
        auto Expected = ListFolder(Output);
        Expected.push_back(Claimed.toStdString());
        // The listing is compared in string order, where the appended name need not be last:
        // Tiles9, Tiles99, Tiles10 becomes Tiles10, Tiles9, Tiles99.
        std::sort(Expected.begin(), Expected.end());

        QCOMPARE(zentrova::ClaimOutputFolder(Output + "/" + Candidate.toStdString()),
                 Output + "/" + Claimed.toStdString());
        QVERIFY(std::filesystem::is_directory(Output + "/" + Claimed.toStdString()));
        // Exactly one entry is new, so folders tried on the way leave no trace.
        QCOMPARE(ListFolder(Output), Expected);
    }

    // A plain file is nobody's output folder: the claim stops there, makes nothing, and the
    // first segment's file then cannot be created.
    void ClaimThatCannotMakeTheFolderReturnsTheCandidate_data() {
        QTest::addColumn<QString>("PlainFile");
        QTest::newRow("a file where Output should be") << "Output";
        QTest::newRow("a file of the candidate's name") << "Output/Tiles1";
    }
    void ClaimThatCannotMakeTheFolderReturnsTheCandidate() {
        QFETCH(QString, PlainFile);
        TTempDir Temp;
        std::filesystem::create_directories(Temp / "Output");
        // In this row the plain file needs the name Output for itself; in the other row it lies
        // inside the folder.
        if (PlainFile == "Output")
            std::filesystem::remove(Temp / "Output");
        std::ofstream(Temp / PlainFile.toStdString()) << "not a folder";
        QCOMPARE(zentrova::ClaimOutputFolder(Temp / "Output/Tiles1"), Temp / "Output/Tiles1");
        QVERIFY(std::filesystem::is_regular_file(Temp / PlainFile.toStdString()));
        // The claim must not move on to the next number. Where Output is a plain file, exists
        // reports false for a path below it instead of throwing.
        QVERIFY(!std::filesystem::exists(Temp / "Output/Tiles2"));
    }

    // Runs that start together choose the same candidate; each must still get a folder of its
    // own.
    void RacingClaimsNeverShareAFolder() {
        constexpr int Runs = 8;
        for (int Round = 0; Round < 20; ++Round) {
            TTempDir Temp;
            // A latch opens once, so each round needs a new one. Its count must equal the number
            // of threads, or they would wait forever.
            std::latch Start(Runs);
            // Sized before the threads start, so each writes to an element of its own and nothing
            // is reallocated.
            std::vector<std::string> Claimed(Runs);
            std::vector<std::thread> Threads;
            for (int Run = 0; Run < Runs; ++Run)
                Threads.emplace_back([&, Run] {
                    // Holds the threads until the last has started, so that their choices and
                    // claims overlap.
                    Start.arrive_and_wait();
                    Claimed[Run] =
                        zentrova::ClaimOutputFolder(zentrova::NextOutputFolderIn(Temp.Path()));
                });
            // Joined before the comparisons, because a failing QCOMPARE returns at once and
            // destroying a joinable thread ends the program.
            for (auto& Thread : Threads)
                Thread.join();
            QCOMPARE(std::set<std::string>(Claimed.begin(), Claimed.end()).size(),
                     std::size_t(Runs));
            // Distinct names alone would not prove that the folders were made; the count on disk
            // does.
            QCOMPARE(ListFolder(Temp / "Output").size(), std::size_t(Runs));
        }
    }

    // A copy run from its own folder (this test, in the build tree) keeps its output beside it.
    void RunningExecutablesFolderIsTheBaseOfACopy() {
        const std::string Folder = QCoreApplication::applicationDirPath().toStdString();
        QCOMPARE(zentrova::ExecutableFolder(), Folder);
        QCOMPARE(zentrova::OutputBaseFolder(), Folder);
        // Fixes just the first two folders of the list, leaving room for others after them.
        QCOMPARE(QString(zentrova::InstalledBinFolders).split(':').mid(0, 2),
                 (QStringList{"/usr/bin", "/usr/local/bin"}));
        // The number is left open, since it depends on what already lies in the build tree.
        QVERIFY(zentrova::NextOutputFolder().starts_with(Folder + "/Output/Tiles"));
    }

    // user-dirs.dirs as xdg-user-dirs-update writes it; "@" stands for the home folder in
    // Pictures. A null Contents means no file.
    void PicturesFolderFollowsUserDirs_data() {
        QTest::addColumn<QString>("Contents");
        QTest::addColumn<QString>("Pictures");
        QTest::newRow("no file") << QString() << "@";
        QTest::newRow("below home") << "# written by xdg-user-dirs-update\n"
                                       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                       "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                    << "@/Bilder";
        QTest::newRow("absolute") << "XDG_PICTURES_DIR=\"/srv/photos/\"\n"
                                  << "/srv/photos";
        // In the file the quotes inside the value are written with a backslash, which must be gone
        // from the result.
        QTest::newRow("escaped quote") << "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n"
                                       << "@/My \"Pics\"";
        QTest::newRow("disabled: home itself") << "XDG_PICTURES_DIR=\"$HOME/\"\n"
                                               << "@";
        QTest::newRow("relative path is not allowed") << "XDG_PICTURES_DIR=\"Pictures\"\n"
                                                      << "@";
        QTest::newRow("commented out") << "#XDG_PICTURES_DIR=\"/srv/photos\"\n"
                                       << "@";
        QTest::newRow("last line wins")
            << "XDG_PICTURES_DIR=\"/srv/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n"
            << "@/b";
        QTest::newRow("other folders only") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                            << "@";
    }
    void PicturesFolderFollowsUserDirs() {
        QFETCH(QString, Contents);
        QFETCH(QString, Pictures);
        TTempDir Home;
        // Deliberately not named .config, so the first comparison shows that the folder passed in
        // is the one read.
        const std::string Config = Home / "settings";
        if (!Contents.isNull()) {
            std::filesystem::create_directory(Config);
            std::ofstream(Config + "/user-dirs.dirs") << Contents.toStdString();
        }
        const std::string Expected =
            Pictures.replace("@", QString::fromStdString(Home.Path())).toStdString();
        QCOMPARE(zentrova::PicturesFolderOf(Home.Path(), Config), Expected);

        // From the environment: XDG_CONFIG_HOME when absolute, else ~/.config.
        const TEnvironmentValue HomeVariable("HOME", Home.Path());
        {
            const TEnvironmentValue ConfigHome("XDG_CONFIG_HOME", Config);
            QCOMPARE(zentrova::PicturesFolder(), Expected);
        }
        // The same folder name, but relative, so it must be ignored even though it exists below
        // home. There is no .config yet, which leaves home itself as the answer.
        const TEnvironmentValue RelativeConfigHome("XDG_CONFIG_HOME", "settings");
        QCOMPARE(zentrova::PicturesFolder(), Home.Path());
        if (!Contents.isNull()) {
            // Moves the same file to the default place, where it must now be found with the
            // relative variable still set.
            std::filesystem::rename(Config, Home / ".config");
            QCOMPARE(zentrova::PicturesFolder(), Expected);
        }
    }

    // The installed program's output goes below the user's pictures folder; any other copy's
    // beside it. Nothing is created by the choice.
    void InstalledProgramKeepsItsOutputInThePicturesFolder() {
        TTempDir Temp;
        const std::string BinFolder = Temp / "usr/bin";
        // Also ends in usr/bin, so comparing just the end of the path would wrongly take this copy
        // for the installed program.
        const std::string CopyFolder = Temp / "unpacked/usr/bin";
        std::filesystem::create_directories(BinFolder);
        std::filesystem::create_directories(CopyFolder);
        // A second path to the same folder, which must count as installed too.
        std::filesystem::create_directory_symlink(BinFolder, Temp / "bin");
        const std::string Home = Temp / "home";
        std::filesystem::create_directories(Home + "/.config");
        std::ofstream(Home + "/.config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
        const TEnvironmentValue HomeVariable("HOME", Home);
        // The empty value unsets the variable, so the settings are read from .config below the
        // test's home.
        const TEnvironmentValue ConfigHome("XDG_CONFIG_HOME", "");
        const auto Before = ListFolder(Home);

        const std::string Pictures = Home + "/Pictures/Zentrova";
        // The folder sought stands between two others, and the first does not exist, which must
        // not stop the search.
        const std::string BinFolders = "/nonexistent/bin:" + BinFolder + ":/usr/games";
        QCOMPARE(zentrova::OutputBaseFolderOf(BinFolder, BinFolders), Pictures);
        QCOMPARE(zentrova::OutputBaseFolderOf(Temp / "bin", BinFolders), Pictures);
        QCOMPARE(zentrova::OutputBaseFolderOf(BinFolder + "/", BinFolders), Pictures);
        QCOMPARE(zentrova::OutputBaseFolderOf(CopyFolder, BinFolders), CopyFolder);
        QCOMPARE(zentrova::OutputBaseFolderOf(Temp / "usr", BinFolders), Temp / "usr");
        QCOMPARE(zentrova::OutputBaseFolderOf(CopyFolder, ""), CopyFolder);
        QCOMPARE(zentrova::NextOutputFolderIn(zentrova::OutputBaseFolderOf(BinFolder, BinFolders)),
                 Pictures + "/Output/Tiles1");
        // Neither Pictures nor anything else was added to home, although the paths returned lie
        // below it.
        QCOMPARE(ListFolder(Home), Before);
    }
};

// Makes a QCoreApplication, which applicationDirPath needs, without requiring a display.
QTEST_GUILESS_MAIN(TOutputFolderTest)
#include "output_folder_test.moc"
