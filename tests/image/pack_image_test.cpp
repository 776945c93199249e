// velta-pack-image, run as engineers run it: the three input kinds, round trips, and bad input.
#include <gtest/gtest.h>

#include "embedded_image.h"
#include "firmware_files.h"
#include "firmware_reader.h"
#include "image_container.h"
#include "srec_file.h"

namespace velta {
namespace {

using testing::CommandResult;
using testing::FirmwareLikeSrec;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// The arguments are pasted into one command string, so callers quote each path with Q and end each
// option with a blank.
CommandResult Pack(const TempFolder& folder, const std::string& args) {
  return testing::RunCommand(folder, std::string(VELTA_PACK_IMAGE) + " " + args);
}

// Single quotes keep a path with blanks together as one argument in the command strings built
// here.
std::string Q(const std::filesystem::path& path) {
  std::string quoted = "'";
  quoted.append(path.string()).append("'");
  return quoted;
}

// Splits at line feeds and drops whatever follows the last one: "a\nb" gives only "a". Output
// whose last record lacks its line feed therefore compares unequal to the expected list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(PackImageTest, ThreeInputKindsGiveTheSameImage) {
  TempFolder folder;
  const std::string srec = FirmwareLikeSrec(0x08000000, 3, 11);
  WriteFile(folder / "fw.s19", srec);
  // The other two kinds, made from the same firmware by srec_cat.
  ASSERT_EQ(testing::RunCommand(folder, std::string(SREC_CAT) + " " + Q(folder / "fw.s19") +
                                            " -o " + Q(folder / "fw.hex") + " -intel")
                .status,
            0);
  // A raw binary holds no addresses, so the whole 64 KiB window is filled and then moved down to
  // 0. Byte 0 of fw.bin is then the byte for 0x08000000, which is the base the tool has to be
  // given back.
  ASSERT_EQ(testing::RunCommand(folder, std::string(SREC_CAT) + " " + Q(folder / "fw.s19") +
                                            " -fill 0xFF 0x08000000 0x08010000 -offset "
                                            "-0x08000000 -o " +
                                            Q(folder / "fw.bin") + " -binary")
                .status,
            0);

  // The reference list comes from the source text loaded straight into a store, with neither the
  // tool nor a container in between.
  std::vector<std::string> expected;
  TSrecFile store;
  store.LoadFromText(srec);
  store.SaveToLines(expected, 64);

  struct Input {
    const char* file;
    const char* options;
  };
  // 134217728 is 0x08000000 in decimal, so both ways of writing the base must give the same image.
  // The options end in a blank because the quoted file name is appended directly to them.
  for (const Input& input :
       {Input{"fw.s19", ""}, Input{"fw.hex", ""}, Input{"fw.bin", "--base 0x08000000 "},
        Input{"fw.bin", "--base 134217728 "}}) {
    SCOPED_TRACE(std::string(input.file) + " " + input.options);
    const auto out = folder / "out.dat";
    const CommandResult packed =
        Pack(folder, std::string(input.options) + Q(folder / input.file) + " " + Q(out));
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, "");
    const std::string container = ReadFile(out);
    // The layout has to be checked before it is dereferenced below, hence the ASSERT rather than
    // an EXPECT.
    const auto layout = ReadContainerLayout(container, kAlgorithmLzms);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->chunk_size, 65536u);

    // --records of the container, --records of the input, and loading the container as the
    // program does: all the same list.
    std::vector<std::string> loaded;
    LoadImageRecords(container, store, loaded);
    // The 0xFF filling in fw.bin must leave no trace here: the store makes no records of erased
    // groups at the ends of a piece, so the filled binary and the sparse S-record file can give
    // equal lists.
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(Lines(Pack(folder, "--records " + Q(out)).out), expected);
    EXPECT_EQ(
        Lines(Pack(folder, std::string("--records ") + input.options + Q(folder / input.file)).out),
        expected);

    // --extract prints the packed text back.
    const CommandResult extracted = Pack(folder, "--extract " + Q(out));
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(extracted.out, DecompressData(container, kImageAlgorithm));
    // This holds for the Intel HEX and binary inputs too, so the container carries converted S3
    // text and not a copy of the input file.
    EXPECT_EQ(extracted.out.substr(0, 2), "S3");
  }
}

TEST(PackImageTest, BadInputFailsWithOneLineAndLeavesNoFile) {
  TempFolder folder;
  const std::string good = FirmwareLikeSrec(0x08000000, 3, 12);
  std::string bad_checksum = good;
  const size_t third = bad_checksum.find("\r\n", bad_checksum.find("\r\n") + 2) + 2;
  const size_t third_end = bad_checksum.find("\r\n", third);
  // Swaps the last checksum digit for another valid hex digit. The line keeps its length and its
  // digits stay readable, so the checksum is the only thing wrong with it.
  bad_checksum[third_end - 1] = bad_checksum[third_end - 1] == '0' ? '1' : '0';

  // Contents with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. The ELF literal is split after \x7F because the E would otherwise be read as
  // one more hex digit of the escape.
  struct Case {
    const char* name;
    std::string content;  // written to the input file unless empty name below
    std::string options;
    std::string message;  // expected error after "velta-pack-image: <file>"
  };
  // Each line is sound except for the one thing its case is about. The type 07 record has a
  // correct checksum (04+07+01+02+03+04 = 15, negated EB), so only its type can be refused. In the
  // 4 GiB case the first record sets the upper half to FFFF, and four bytes from FFFFFFFE run two
  // past the end. Likewise, of 32 bytes at 0xFFFFFFF0 only 16 fit.
  const Case cases[] = {
      {"checksum", bad_checksum, "", ":3: bad checksum"},
      {"hex digit", "S1050000120G91\n", "", ":1: bad hex digit 'G'"},
      {"count", "S1060000123491\n", "", ":1: record length does not match its count"},
      {"not S-records", "S10500001234B4\nhello\n", "", ":2: not an S-record line"},
      {"S4", "S40500001234B4\n", "", ":1: unknown record type S4"},
      {"hex checksum", ":0400000001020304F1\n", "", ":1: bad checksum"},
      {"hex type", ":0400000701020304EB\n", "", ":1: unknown record type 07"},
      {"hex beyond 4 GiB", ":02000004FFFFFC\n:04FFFE0001020304F5\n", "",
       ":2: data beyond address FFFFFFFF"},
      {"ELF header cut short",
       std::string("\x7F"
                   "ELF\x01\x02",
                   6),
       "", ": ELF file too short for its header"},
      {"binary without base", std::string("\x00\x50\x00\x20", 4), "",
       ": not an S-record, Intel HEX or ELF file (a raw binary needs --base ADDR or a name "
       "ending in .bin)"},
      {"binary too high", std::string(32, '\x11'), "--base 0xFFFFFFF0 ",
       ": binary does not fit below address FFFFFFFF at that base"},
      {"no data", "S00600004844521B\nS9030000FC\n", "", ": no data"},
      {"empty file", "", "--base 0 ", ": empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = folder / "in.fw";
    WriteFile(input, c.content);
    const auto out = folder / "out.dat";
    const CommandResult result = Pack(folder, c.options + Q(input) + " " + Q(out));
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "velta-pack-image: " + input.string() + c.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
    // Nothing else left behind either (no temporary file).
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
      ++files;
    // The one file is in.fw, which each case overwrites. The files written further down must
    // therefore stay after this loop, or the count would be wrong.
    EXPECT_EQ(files, 1u);
  }

  // A failing run keeps an existing output as it was.
  WriteFile(folder / "in.fw", bad_checksum);
  WriteFile(folder / "old.dat", "previous");
  EXPECT_NE(Pack(folder, Q(folder / "in.fw") + " " + Q(folder / "old.dat")).status, 0);
  EXPECT_EQ(ReadFile(folder / "old.dat"), "previous");

  // Files and arguments.
  const CommandResult missing = Pack(folder, Q(folder / "nope.s19") + " " + Q(folder / "o.dat"));
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.err, "velta-pack-image: " + (folder / "nope.s19").string() +
                             ": No such file or directory\n");
  const CommandResult bad_base = Pack(folder, "--base 0x1G " + Q(folder / "in.fw") + " x");
  // A bad argument is pinned to status 2, while trouble with a file is only required to be
  // nonzero. in.fw still holds the damaged text here, so the message also shows that the argument
  // is reported ahead of the file's contents.
  EXPECT_EQ(bad_base.status, 2);
  EXPECT_EQ(bad_base.err,
            "velta-pack-image: bad value for --base: '0x1G' (see velta-pack-image --help)\n");
  EXPECT_NE(Pack(folder, Q(folder / "in.fw")).status, 0);  // no output named
  WriteFile(folder / "text.s19", good);
  // The text is valid S-record input for packing, but --extract accepts only a container.
  const CommandResult not_container = Pack(folder, "--extract " + Q(folder / "text.s19"));
  EXPECT_NE(not_container.status, 0);
  EXPECT_EQ(not_container.err, "velta-pack-image: " + (folder / "text.s19").string() +
                                   ": not a valid image container\n");
  EXPECT_EQ(not_container.out, "");

  // A container whose packed text has a damaged line shows no records, only where it is.
  WriteFile(folder / "damaged.dat", PackContainer(bad_checksum));
  // PackContainer takes the text as it is, which is how a damaged line gets into a container at
  // all; the tool refuses the same text as input. Two sound lines come before the damaged one, and
  // even those must not be printed.
  const CommandResult damaged = Pack(folder, "--records " + Q(folder / "damaged.dat"));
  EXPECT_NE(damaged.status, 0);
  EXPECT_EQ(damaged.err, "velta-pack-image: " + (folder / "damaged.dat").string() +
                             ": packed text line 3: bad checksum\n");
  EXPECT_EQ(damaged.out, "");
}

TEST(FirmwareReaderTest, LaterDataOverwritesAndRunsMerge) {
  TMemoryImage image;
  image.Write(0x10, "abcd");
  image.Write(0x20, "wxyz");
  // Fourteen bytes from 0x14 end at 0x21, so they touch the first run's end at 0x13 and replace
  // "wx" at 0x20, leaving "yz".
  image.Write(0x14, "EFGHIJKLMNOPQR");  // joins both runs, overwrites the second's start
  image.Write(0x0E, "12");              // adjacent before
  image.Write(0x11, "_");
  ASSERT_EQ(image.Runs().size(), 1u);
  EXPECT_EQ(image.Runs().begin()->first, 0x0Eu);
  EXPECT_EQ(image.Runs().begin()->second, "12a_cdEFGHIJKLMNOPQRyz");
  image.Write(0x100, "q");
  EXPECT_EQ(image.Runs().size(), 2u);
  // The merged run covers 0x0E to 0x23, 22 bytes, and the separate "q" makes 23; overwritten bytes
  // count once.
  EXPECT_EQ(image.Size(), 23u);

  // Intel HEX address records: segment (02) and linear (04) bases; data after EOF ignored.
  const TMemoryImage hex = ReadFirmware("x.hex",
                                        ":020000021000EC\n:0100100041AE\n:02000004080AE8\n:"
                                        "02000000424379\n:00000001FF\n:0100000044BB\n",
                                        std::nullopt);
  ASSERT_EQ(hex.Runs().size(), 2u);
  // Segment 0x1000 is shifted left by 4, and the record's offset 0x0010 is added: 0x10010. The
  // linear base 0x080A below is shifted by 16 instead.
  EXPECT_EQ(hex.Runs().begin()->first, 0x10010u);
  EXPECT_EQ(hex.Runs().rbegin()->first, 0x080A0000u);
  // The record after the end record would put 0x44 on the first of these bytes, so reading on
  // would give "DC".
  EXPECT_EQ(hex.Runs().rbegin()->second, "BC");
}

TEST(FirmwareWriterTest, IntelHexReadsBackAsTheSameImage) {
  TMemoryImage image;
  // Sixteen bytes reach 0x0800FFFF and the other 24 start at 0x08010000, so the writer needs a
  // second address record, the one searched for below.
  image.Write(0x0800FFF0, std::string(40, '\x79'));  // crosses a 64 KiB segment
  image.Write(0x08020003, "\x1F\x00\xFF");
  const std::string text = ToIntelHexText(image);
  EXPECT_EQ(text.substr(0, 17), ":020000040800F2\r\n");
  EXPECT_NE(text.find(":020000040801F1\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 13), ":00000001FF\r\n");
  const TMemoryImage back = ReadFirmware("x.hex", text, std::nullopt);
  // Runs are compared rather than text, because the way the bytes are cut into records is free to
  // differ.
  EXPECT_EQ(back.Runs(), image.Runs());
  EXPECT_EQ(ReadFirmware("x.s19", ToS3Text(image), std::nullopt).Runs(), image.Runs());
}

}  // namespace
}  // namespace velta
