#!/usr/bin/python3
"""Sources that embed an ICC profile, judged by their pixels: each case writes a profiled image
with an independent writer (Pillow, ImageMagick), converts the pixels it stores with Pillow's
ImageCms (the same lcms2: lcms2's sRGB, relative colorimetric intent, black-point compensation,
8 bits a sample) into an oracle bitmap, cuts both with zentrova-cli and wants the two folders
identical byte for byte. The profiles are built by lcms2 at test time (make_test_profiles): a
wide-gamut matrix RGB, the same padded past one JPEG marker, a grey and a CMYK print profile.
Two sources hold every colour once (4096 x 4096 pixels): an image of that many pixels converts
through lcms2's matrix-shaper arithmetic of our own, checked against lcms2 at its first
conversion, so that Pillow judges that path for every colour. Then: --keep-colors and an sRGB chunk give the stored pixels; damaged, mismatched and missing
profiles are refused in one line; a profiled source goes through --viewer, parts gathered and
--resume after SIGKILL, and a stopped run is not resumed over a source whose profile changed.

Usage: colour_test.py ZENTROVA_CLI MAKE_TEST_PROFILES [CASE-NAME-SUBSTRING]"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy
from PIL import Image, ImageCms

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import failures  # noqa: E402
from bitmaps import blend, png_chunk  # noqa: E402
from bitmaps import write_bmp as write_bmp_sized  # noqa: E402
from folders import same_folders  # noqa: E402
from runs import kill_when, parts_problem, resume_problem  # noqa: E402

CLI, MAKE_PROFILES = sys.argv[1], sys.argv[2]
ONLY = sys.argv[3] if len(sys.argv) > 3 else ""
WIDTH, HEIGHT = 517, 389  # a 4 x 4 grid whose image cells end mid-cell both ways

EMPTY = (0x10, 0x20, 0x30)
EMPTY_TEXT = "#102030"
SRGB = ImageCms.createProfile("sRGB")
INTENT = ImageCms.Intent.RELATIVE_COLORIMETRIC
FLAGS = ImageCms.FLAGS["BLACKPOINTCOMPENSATION"]
SLICES = "slices"  # a case's option for ZENTROVA_JPEG_DECODING=slices, not the program's


def write_bmp(path, rgb, width=WIDTH, height=HEIGHT):
    write_bmp_sized(path, rgb, width, height)


def pattern(channels, width=WIDTH, height=HEIGHT):
    """Every channel sweeps its range; saturated corners leave the sRGB gamut."""
    return bytes(((x * 7 + y * 3) if c == 0 else (x ^ y) if c == 1 else ((x * y) >> 3) if c == 2
                  else (x + 2 * y)) & 255
                 for y in range(height) for x in range(width) for c in range(channels))


def run(*args, check=True):
    result = subprocess.run(list(args), capture_output=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode().strip()))
    return result


def cut(source, folder, *options, env=None):
    result = subprocess.run([CLI, "-q", "-j", "2", *options, "-o", folder, source],
                            capture_output=True, env=env)
    result.stderr = result.stderr.decode()
    return result


def to_srgb(image, icc):
    """The oracle: Pillow's ImageCms over the pixels as the file stores them, to 8-bit sRGB."""
    profile = ImageCms.ImageCmsProfile(io.BytesIO(icc))
    return ImageCms.profileToProfile(image, profile, SRGB, renderingIntent=INTENT,
                                     outputMode="RGB", flags=FLAGS)


def app_markers(path, number):
    """The APP<number> markers' bodies of a JPEG, in file order."""
    with open(path, "rb") as jpeg:
        data = jpeg.read()
    at, found = 2, []
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] != 0xDA:
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if data[at + 1] == 0xE0 + number:
            found.append(data[at + 4:at + 2 + length])
        at += 2 + length
    return found


class Failures(failures.Failures):
    def check(self, ok, case, what):
        return super().check(ok, "%s: %s" % (case, what))


class Shop:
    """The profiles and the pixels, made once."""

    def __init__(self, folder):
        self.folder = folder
        run(MAKE_PROFILES, folder)
        self.icc = {name: open(self.path(name + ".icc"), "rb").read()
                    for name in ("wide", "wide-padded", "grey", "cmyk")}
        self.rgb = Image.frombytes("RGB", (WIDTH, HEIGHT), pattern(3))
        self.grey = Image.frombytes("L", (WIDTH, HEIGHT), pattern(1))
        self.cmyk = Image.frombytes("CMYK", (WIDTH, HEIGHT), pattern(4))
        self.plain = self.oracle("plain.bmp", self.rgb)

    def path(self, name):
        return os.path.join(self.folder, name)

    def oracle(self, name, image):
        out = self.path(name)
        write_bmp(out, image.convert("RGB").tobytes(), *image.size)
        return out

    def saved(self, name, image, **options):
        out = self.path(name)
        image.save(out, **options)
        return out

    def djpeg(self, jpeg):
        """libjpeg's own decoding of a JPEG, as zentrova-cli's pixels before any profile."""
        return Image.open(io.BytesIO(run("djpeg", "-bmp", jpeg).stdout)).convert(
            "L" if Image.open(jpeg).mode == "L" else "RGB")


def sixteen_bit_tiff(shop):
    """16-bit RGB by ImageMagick, which embeds the profile without converting; the oracle takes
    each sample to 8 bits by the rule the sources share, then through the profile."""
    samples = [(x * 263 + y * 97 + s * 20011) & 0xFFFF
               for y in range(HEIGHT) for x in range(WIDTH) for s in range(3)]
    ppm = shop.path("s16.ppm")
    with open(ppm, "wb") as out:
        out.write(b"P6\n%d %d\n65535\n" % (WIDTH, HEIGHT) +
                  struct.pack(">%dH" % len(samples), *samples))
    tiff = shop.path("s16.tif")
    run("convert", ppm, "-depth", "16", "-profile", shop.path("wide.icc"), "-compress", "zip", tiff)
    eights = Image.frombytes("RGB", (WIDTH, HEIGHT),
                             bytes((v * 255 + 32767) // 65535 for v in samples))
    return tiff, shop.oracle("s16.bmp", to_srgb(eights, shop.icc["wide"]))


def jpeg_two_markers(shop, failures, name):
    jpeg = shop.saved("two.jpg", shop.rgb, quality=92, icc_profile=shop.icc["wide-padded"])
    pieces = [m for m in app_markers(jpeg, 2) if m.startswith(b"ICC_PROFILE\0")]
    failures.check(len(pieces) == 2, name, "the profile lies in %d markers, not 2" % len(pieces))
    return jpeg, shop.oracle("two.bmp", to_srgb(shop.djpeg(jpeg), shop.icc["wide-padded"]))


def adobe_cmyk_jpeg(shop, failures, name):
    """Pillow writes CMYK JPEGs as Adobe's applications do: inverted, under an APP14 marker."""
    jpeg = shop.saved("cmyk.jpg", shop.cmyk, quality=95, icc_profile=shop.icc["cmyk"])
    failures.check(any(m.startswith(b"Adobe") for m in app_markers(jpeg, 14)), name,
                   "no Adobe marker")
    decoded = Image.open(jpeg)
    decoded.load()
    return jpeg, shop.oracle("cmyk-jpeg.bmp", to_srgb(decoded, shop.icc["cmyk"]))


def every_colour():
    """4096 x 4096 pixels, each of the 2^24 colours once: red by blocks of 16 rows, green by
    rows and blocks of 256 columns, blue by columns."""
    y, x = numpy.mgrid[0:4096, 0:4096]
    rgb = numpy.stack([y >> 4, ((y & 15) << 4) | (x >> 8), x & 255], axis=-1)
    return Image.fromarray(rgb.astype(numpy.uint8), "RGB")


def rgba_png(shop):
    """Alpha is blended over the empty colour after the colours are converted."""
    alpha = bytes((x * 3 + y) & 255 for y in range(HEIGHT) for x in range(WIDTH))
    rgba = shop.rgb.copy()
    rgba.putalpha(Image.frombytes("L", (WIDTH, HEIGHT), alpha))
    png = shop.saved("rgba.png", rgba, icc_profile=shop.icc["wide"])
    converted = to_srgb(shop.rgb, shop.icc["wide"]).tobytes()
    blended = bytes(blend(alpha[i // 3], converted[i], EMPTY[i % 3]) for i in range(len(converted)))
    out = shop.path("rgba.bmp")
    write_bmp(out, blended)
    return png, out


def palette_png(shop):
    palette = shop.rgb.quantize(colors=200)
    png = shop.saved("palette.png", palette, icc_profile=shop.icc["wide"])
    return png, shop.oracle("palette.bmp", to_srgb(palette.convert("RGB"), shop.icc["wide"]))


def png_with_srgb_chunk(shop):
    """An iCCP of the wide profile and, beside it, an sRGB chunk: the colours are sRGB as
    stored, as the format says for a file that has both."""
    data = open(shop.saved("iccp.png", shop.rgb, icc_profile=shop.icc["wide"]), "rb").read()
    ihdr_end = 8 + 8 + 13 + 4
    out = shop.path("srgb.png")
    with open(out, "wb") as png:
        png.write(data[:ihdr_end] + png_chunk(b"sRGB", b"\0") + data[ihdr_end:])
    return out, shop.plain


def converted_cases(shop, failures):
    """(name, make: returns (source, oracle), options)."""
    wide, grey, cmyk = shop.icc["wide"], shop.icc["grey"], shop.icc["cmyk"]

    def pillow(name, image, icc, **save):
        def make():
            source = shop.saved(name, image, icc_profile=icc, **save)
            return source, shop.oracle(name + ".bmp", to_srgb(image, icc))
        return make

    def jpeg(name, image, icc):
        def make():
            source = shop.saved(name, image, quality=90, icc_profile=icc)
            return source, shop.oracle(name + ".bmp", to_srgb(shop.djpeg(source), icc))
        return make

    return [
        ("tiff, 8-bit RGB in Deflate strips",
         pillow("wide.tif", shop.rgb, wide, compression="tiff_adobe_deflate"), []),
        ("tiff, 8-bit RGB uncompressed, strips end to end", pillow("plain.tif", shop.rgb, wide), []),
        ("tiff, 8-bit RGB in tiles", lambda: tiled(shop), []),
        ("tiff, 16-bit RGB", lambda: sixteen_bit_tiff(shop), []),
        ("tiff, grey with a grey profile", pillow("grey.tif", shop.grey, grey), []),
        ("tiff, CMYK with a CMYK profile", pillow("cmyk.tif", shop.cmyk, cmyk), []),
        ("jpeg, the profile over two APP2 markers", lambda: jpeg_two_markers(shop, failures, "jpeg, two markers"), []),
        ("jpeg, grey with a grey profile", jpeg("grey.jpg", shop.grey, grey), []),
        ("jpeg, decoded in slices on many cores", jpeg("slices.jpg", shop.rgb, wide), [SLICES]),
        ("jpeg, Adobe CMYK with a CMYK profile",
         lambda: adobe_cmyk_jpeg(shop, failures, "jpeg, Adobe CMYK"), []),
        ("tiff, every colour once, in Deflate strips",
         lambda: pillow("every.tif", every_colour(), wide, compression="tiff_adobe_deflate")(), []),
        ("jpeg, every colour once", lambda: jpeg("every.jpg", every_colour(), wide)(), []),
        ("png, iCCP", pillow("wide.png", shop.rgb, wide), []),
        ("png, grey iCCP", pillow("grey.png", shop.grey, grey), []),
        ("png, palette with iCCP", lambda: palette_png(shop), []),
        ("png, RGBA with iCCP", lambda: rgba_png(shop), ["--empty-color", EMPTY_TEXT]),
        # Cut as stored.
        ("png, iCCP beside an sRGB chunk", lambda: png_with_srgb_chunk(shop), []),
        ("tiff, --keep-colors", lambda: (shop.saved("keep.tif", shop.rgb, icc_profile=wide),
                                         shop.plain), ["--keep-colors"]),
        ("jpeg, --keep-colors", lambda: keep_jpeg(shop), ["--keep-colors"]),
        ("png, damaged profile with --keep-colors",
         lambda: (shop.saved("keepd.png", shop.rgb, icc_profile=wide[:200]), shop.plain),
         ["--keep-colors"]),
    ]


def tiled(shop):
    """tiffcp's tiles, the profile copied with the pixels, decoded on several threads."""
    strips = shop.saved("strips.tif", shop.rgb, icc_profile=shop.icc["wide"])
    source = shop.path("tiled.tif")
    run("tiffcp", "-t", "-w", "64", "-l", "48", "-c", "zip", strips, source)
    return source, shop.oracle("tiled.bmp", to_srgb(shop.rgb, shop.icc["wide"]))


def keep_jpeg(shop):
    source = shop.saved("keep.jpg", shop.rgb, quality=90, icc_profile=shop.icc["wide"])
    return source, shop.oracle("keep.jpg.bmp", shop.djpeg(source))


def check_pixels(failures, shop, name, source, oracle, options):
    theirs, ours = shop.path("theirs"), shop.path("ours")
    shutil.rmtree(theirs, ignore_errors=True)
    shutil.rmtree(ours, ignore_errors=True)
    env = dict(os.environ, ZENTROVA_JPEG_DECODING="slices") if SLICES in options else None
    options = [o for o in options if o != SLICES]
    result = cut(source, ours, *options, env=env)
    failures.check(result.returncode == 0, name, "exit %d: %s" % (result.returncode, result.stderr.strip()))
    expected = cut(oracle, theirs, *[o for o in options if o != "--keep-colors"])
    failures.check(expected.returncode == 0, name, "the oracle did not cut: " + expected.stderr.strip())
    if result.returncode == 0 and expected.returncode == 0:
        difference = same_folders(theirs, ours)
        failures.check(difference is None, name, str(difference))


def refusal_cases(shop):
    """(name, make the source, options, what the one line must say after the file's name)."""
    wide, cmyk = shop.icc["wide"], shop.icc["cmyk"]
    damaged = "Its embedded ICC profile is damaged"
    keep = "; cut it with --keep-colors to take the pixels as stored."
    return [
        ("tiff, a profile cut short", lambda: shop.saved("short.tif", shop.rgb, icc_profile=wide[:300]),
         [], damaged, keep),
        ("png, a profile of random bytes",
         lambda: shop.saved("noise.png", shop.rgb, icc_profile=bytes(range(256)) * 4), [], damaged, keep),
        ("jpeg, a profile cut short",
         lambda: shop.saved("short.jpg", shop.rgb, icc_profile=wide[:400]), [], damaged, keep),
        ("tiff, an RGB profile on grey pixels",
         lambda: shop.saved("grey-rgb.tif", shop.grey, icc_profile=wide), [],
         'Its embedded ICC profile ("Zentrova test wide RGB") is for RGB colours, but the pixels '
         "are grey", keep),
        ("jpeg, a CMYK profile on RGB pixels",
         lambda: shop.saved("rgb-cmyk.jpg", shop.rgb, icc_profile=cmyk), [],
         'Its embedded ICC profile ("Zentrova test CMYK") is for CMYK colours, but the pixels '
         "are RGB", keep),
    ], [
        ("cmyk tiff without a profile", lambda: shop.saved("bare.tif", shop.cmyk), [],
         "TIFF of CMYK (separated) pixels without an embedded ICC profile is not supported: the "
         "profile is what says which colours its inks make."),
        ("cmyk jpeg without a profile", lambda: shop.saved("bare.jpg", shop.cmyk), [],
         "CMYK JPEG without an embedded ICC profile is not supported: the profile is what says "
         "which colours its inks make."),
        ("cmyk tiff with --keep-colors",
         lambda: shop.saved("keep-cmyk.tif", shop.cmyk, icc_profile=cmyk), ["--keep-colors"],
         "TIFF of CMYK (separated) pixels is cut only through its embedded ICC profile, which "
         "--keep-colors leaves aside: nothing else says which colours its inks make."),
    ]


def check_refusals(failures, shop):
    """One line, exit 1, no folder: the file's name and the profile's fault, or the missing one."""
    named, bare = refusal_cases(shop)
    cases = [(n, m, o, 'Cannot read file "%s". ' + start, end) for n, m, o, start, end in named]
    cases += [(n, m, o, line, "") for n, m, o, line in bare]
    for name, make, options, start, end in cases:
        if ONLY not in name:
            continue
        source = make()
        folder = shop.path("refused")
        shutil.rmtree(folder, ignore_errors=True)
        result = cut(source, folder, *options)
        lines = result.stderr.splitlines()
        want = start % source if "%s" in start else start
        failures.check(result.returncode == 1, name, "exit %d" % result.returncode)
        failures.check(len(lines) == 1 and lines[0].startswith(want) and lines[0].endswith(end),
                       name, "stderr %r" % result.stderr)
        failures.check(not os.path.exists(folder), name, "a folder was made")


def check_parts(failures, name, source, one, folder, *options):
    """Four parts cut in reverse order and gathered give the folder One."""
    problem = parts_problem(CLI, cut, source, one, folder, *options)
    failures.check(problem is None, name, problem)


def stop_early(source, folder, *options):
    """A run killed (SIGKILL) once it has written a few segments: its record stays."""
    shutil.rmtree(folder, ignore_errors=True)
    kill_when([CLI, "-q", "-j", "1", *options, "-o", folder, source],
              os.path.join(folder, "Segment_2_2_0.jpg"))


def check_every_option(failures, shop):
    """A profiled JPEG with --viewer, and with --keep-colors: one run against four parts
    gathered and against a run killed and resumed; a CMYK JPEG's parts against its one run."""
    source = shop.saved("all.jpg", shop.rgb, quality=92, icc_profile=shop.icc["wide"])
    for options in (["--viewer"], ["--viewer", "--keep-colors"]):
        name = "every option, jpeg " + " ".join(options)
        one = shop.path("one")
        shutil.rmtree(one, ignore_errors=True)
        result = cut(source, one, *options)
        failures.check(result.returncode == 0, name, "one run: " + result.stderr.strip())
        check_parts(failures, name, source, one, shop.path("parts"), *options)
        problem = resume_problem(CLI, source, shop.path("resumed"), "Segment_2_2_0.jpg", one,
                                 *options)
        failures.check(problem is None, name, problem)
    # A CMYK JPEG's parts skip the rows above their band: libjpeg skips CMYK scanlines too.
    cmyk = shop.saved("all-cmyk.jpg", shop.cmyk, quality=92, icc_profile=shop.icc["cmyk"])
    one = shop.path("one-cmyk")
    shutil.rmtree(one, ignore_errors=True)
    result = cut(cmyk, one, "--viewer")
    failures.check(result.returncode == 0, "every option, cmyk jpeg", result.stderr.strip())
    check_parts(failures, "every option, cmyk jpeg", cmyk, one, shop.path("parts"), "--viewer")
    converted, kept = shop.path("one-converted"), shop.path("one-kept")
    for folder, options in ((converted, []), (kept, ["--keep-colors"])):
        shutil.rmtree(folder, ignore_errors=True)
        cut(source, folder, *options)
    failures.check(same_folders(converted, kept) is not None, "every option",
                   "--keep-colors cut the same segments as the conversion")


def check_changed_profile(failures, shop):
    """A stopped run over a TIFF whose profile then changes, with its size and modification time
    as they were, is not resumed: the record holds the profile's checksum. Nor is one resumed
    with --keep-colors that was started without."""
    name = "resume over a changed profile"
    source = shop.saved("changing.tif", shop.rgb, icc_profile=shop.icc["wide-padded"])
    folder = shop.path("changing")
    stop_early(source, folder)
    result = run(CLI, "-q", "--resume", "--keep-colors", "-o", folder, source, check=False)
    failures.check(result.returncode == 1 and b"--keep-colors differs" in result.stderr, name,
                   "--keep-colors: exit %d, %r" % (result.returncode, result.stderr))
    stat = os.stat(source)
    with open(source, "r+b") as tiff:
        data = tiff.read()
        # A byte of the private tag that pads the profile: the profile still reads.
        at = data.index(shop.icc["wide-padded"][-5000:])
        tiff.seek(at + 100)
        tiff.write(bytes([data[at + 100] ^ 0xFF]))
    os.utime(source, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    result = run(CLI, "-q", "--resume", "-o", folder, source, check=False)
    failures.check(result.returncode == 1 and
                   b"the source's ICC profile has changed since the run started" in result.stderr,
                   name, "exit %d, %r" % (result.returncode, result.stderr))


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-colour-") as folder:
        shop = Shop(folder)
        for name, make, options in converted_cases(shop, failures):
            if ONLY in name:
                source, oracle = make()
                check_pixels(failures, shop, name, source, oracle, options)
        check_refusals(failures, shop)
        if ONLY in "every option":
            check_every_option(failures, shop)
        if ONLY in "resume over a changed profile":
            check_changed_profile(failures, shop)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
