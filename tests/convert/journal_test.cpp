// SPDX-License-Identifier: MIT
// The journal of what made each output: its hash against the standard's
// vectors, its lines through names of any bytes, its absolute paths as
// Python makes them, and a record another writer adds while a run reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "convert/journal.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_support;

// SHA-256 pads a message with one 0x80 byte, zeros and an 8-byte length, up to a multiple of 64.
// The texts cover the ways this can fall: 0 and 3 bytes fit in one block with their padding; 56
// bytes need 56 + 9 = 65, so the padding spills into a second block; 1000000 is 15625 * 64, so the
// padding is a block of its own.
TEST(Journal, Sha256OfTheStandardsVectors) {
    const std::string million(1000000, 'a');
    const struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) EXPECT_EQ(quorbel::Sha256Hex(c.text.data(), c.text.size()), c.digest) << c.text.size();

    // A file read in blocks gives the hash of its bytes in one piece.
    char pattern[] = "/tmp/quorbel-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path file = fs::path(pattern) / "f";
    // One byte under a 64-byte hash block, exactly one, many, and many with 57 left over, where 57
    // + 9 bytes of padding no longer fit in the last block.
    for (const size_t size : {size_t(63), size_t(64), size_t(65536), size_t(65536 * 2 + 57)}) {
        Bytes bytes(size);
        // The i / 7 term stretches the pattern's period from 256 bytes to 1792, which does not
        // divide 65536, so a 64 KiB piece hashed twice or out of order changes the digest.
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + i / 7);
        WriteFile(file, bytes);
        std::string sha;
        quorbel::FileStamp stamp;
        ASSERT_TRUE(quorbel::HashFile(file.c_str(), &sha, &stamp));
        EXPECT_EQ(sha, quorbel::Sha256Hex(bytes.data(), bytes.size())) << size;
        EXPECT_EQ(stamp.size, size);
    }
    fs::remove_all(pattern);
}

TEST(Journal, RecordsRoundTripNamesOfAnyBytes) {
    quorbel::JournalRecord r;
    // Holds the field separator, the record terminator, the escape character itself, a byte that
    // is not valid UTF-8 and a control character.
    r.output = std::string("tab\there\nnew\\line caf\xE9\x7F.wav");
    // This time has more digits than a double can hold, so the comparison after parsing fails if
    // it passes through floating point.
    r.outputStamp = {123456, 1700000000123456789};
    r.sha256 = std::string(64, 'a');
    r.input = "/in/x\ty.wav";
    // A negative time, before 1970, must keep its sign.
    r.inputStamp = {99, -5};
    r.settings = "format=wav level=exact pitch=12 pitch_hz=0 period=0 mix=1 gain=-6 channel=first";
    r.version = "1.0.0.1";
    const std::string line = quorbel::FormatRecord(r);
    ASSERT_EQ(line.back(), '\n');
    // The only newline is the terminator: one inside a name would split the record in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // Tab, newline, backslash and 0x7F become \x and two uppercase hex digits; spaces and the byte
    // 0xE9 stay as they are.
    EXPECT_NE(line.find("tab\\x09here\\x0Anew\\x5Cline caf\xE9\\x7F.wav"), std::string::npos) << line;
    quorbel::JournalRecord back;
    ASSERT_TRUE(quorbel::ParseRecord(line, &back));
    EXPECT_EQ(back.output, r.output);
    EXPECT_EQ(back.input, r.input);
    EXPECT_EQ(back.outputStamp.mtimeNs, r.outputStamp.mtimeNs);
    EXPECT_EQ(back.inputStamp.mtimeNs, -5);
    EXPECT_EQ(back.settings, r.settings);

    // Anything else is no record.
    const std::string bad[] = {
        "",
        quorbel::JOURNAL_HEADER,
        "2" + line.substr(1),                                         // another layout
        std::string(line).replace(line.find("\t123456\t"), 8, "\t12x456\t"),  // a size that is no number
        std::string(line).replace(line.find(std::string(64, 'a')), 1, "G"),  // not a hash
        line.substr(0, line.rfind('\t')),                             // a field short
        std::string(line).replace(line.find("\\x09"), 4, "\\x9"),     // a broken escape
    };
    for (const std::string &b : bad) EXPECT_FALSE(quorbel::ParseRecord(b, &back)) << b;
}

// The cases pin the rules that are easy to lose: ".." at the root stays at the root, exactly two
// leading slashes are kept while three become one, and a relative path starts at the working
// directory.
TEST(Journal, AbsolutePathsAsPythonMakesThem) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const struct {
        const char *path;
        std::string absolute;
    } cases[] = {
        {"/a/b/../c/./d.wav", "/a/c/d.wav"}, {"/../x", "/x"},         {"//host/x", "//host/x"},
        {"///x//y/", "/x/y"},                {"take.wav", here + "/take.wav"}, {"./a/../b", here + "/b"},
    };
    for (const auto &c : cases) EXPECT_EQ(quorbel::AbsolutePath(c.path), c.absolute) << c.path;
}

// What another writer records while this one has read the journal already
// is found when an output has no record yet, without reading it all again.
TEST(Journal, FindsRecordsAddedByOtherWriters) {
    char pattern[] = "/tmp/quorbel-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The two files have the same size but different bytes, so only their content tells them
    // apart.
    WriteFile(folder + "/a.wav", Bytes{'R', 'I', 'F', 'F'});
    WriteFile(folder + "/b.wav", Bytes{'r', 'i', 'f', 'f'});
    quorbel::JournalRecord wanted;
    wanted.input = "/in/a.wav";
    wanted.settings = "s";
    wanted.version = quorbel::JournalVersion();
    quorbel::JournalIndex index;
    index.folder = folder;
    quorbel::RefreshJournal(folder, &index);
    // The file exists but the journal has no line for it; c.wav below is never created, which is a
    // different state.
    EXPECT_EQ(quorbel::CheckOutput(&index, folder + "/a.wav", "a.wav", wanted), quorbel::OutputState::UNRECORDED);
    EXPECT_EQ(quorbel::CheckOutput(&index, folder + "/c.wav", "c.wav", wanted), quorbel::OutputState::MISSING);

    std::string error;
    // Copying wanted makes input, input stamp, settings and version agree, so each later check
    // differs from it in one chosen field.
    quorbel::JournalRecord record = wanted;
    record.output = "a.wav";
    ASSERT_TRUE(quorbel::AppendRecord(folder, "other.1.0", folder + "/a.wav", &record, &error)) << error;
    record.output = "b.wav";
    record.settings = "t";
    ASSERT_TRUE(quorbel::AppendRecord(folder, "other.1.0", folder + "/b.wav", &record, &error)) << error;
    // RefreshJournal is not called again after the appends: CheckOutput itself has to pick up the
    // new lines through the index.
    EXPECT_EQ(quorbel::CheckOutput(&index, folder + "/a.wav", "a.wav", wanted), quorbel::OutputState::DONE);
    EXPECT_EQ(quorbel::CheckOutput(&index, folder + "/b.wav", "b.wav", wanted), quorbel::OutputState::OTHER_SETTINGS);
    // Settings still match, but the input's stamp no longer equals the recorded one, so the output
    // counts as made from an older input.
    wanted.inputStamp.size = 1;
    EXPECT_EQ(quorbel::CheckOutput(&index, folder + "/a.wav", "a.wav", wanted), quorbel::OutputState::STALE);
    // A writer killed mid-line leaves no record.
    const std::string torn = folder + "/" + quorbel::JOURNAL_FOLDER + "/other.1.0";
    std::string text = ReadText(torn);
    // Drops just the final newline, which belongs to b.wav's record, the last appended. Its text
    // is otherwise complete, yet without the terminator it must not count.
    WriteFile(torn, Bytes(text.begin(), text.end() - 1));
    // A new index is needed because the first one has already taken in b.wav's record while it was
    // whole.
    quorbel::JournalIndex fresh;
    fresh.folder = folder;
    quorbel::RefreshJournal(folder, &fresh);
    EXPECT_EQ(fresh.records.count("a.wav"), 1u);
    EXPECT_EQ(fresh.records.count("b.wav"), 0u);
    fs::remove_all(folder);
}

}  // namespace
