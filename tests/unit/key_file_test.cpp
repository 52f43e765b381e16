/*
 * Runs read_key_file on files written into a fresh temporary directory with chosen contents and
 * permission modes. The fixture makes the directory in SetUp, gives each written file a new
 * numbered name, and removes the directory in TearDown. Content refusals are usage failures whose
 * message names the path after --key-file. Permission, missing-file and non-regular-file refusals
 * are plain failures naming the key file.
 */
#include "main/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qb {
namespace {

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path afterwards.
        char tmpl[] = "/tmp/qb-key-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // The counter gives every call a distinct file, so no case reuses another's path. The mode is
    // applied only after the content is written.
    std::string write(const std::string& content, mode_t mode) {
        const std::string path = dir_ + "/key" + std::to_string(++count_);
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
    int count_ = 0;
};

TEST_F(KeyFile, ContentAndMode) {
    struct Case {
        std::string content;
        mode_t mode;
        std::variant<std::uint64_t, Failure> want;
    };
    const auto usage = [](std::string reason) { return usage_failure(reason); };
    const auto error = [](std::string reason) { return Failure{reason}; };
    // One trailing newline is accepted. A second newline, a carriage return, a leading space or a
    // sign is refused, and a file holding only a newline counts as empty. Any group or other read
    // or write bit is refused, with the mode shown in octal. Mode 0644 refuses even junk content.
    const Case cases[] = {
        {"42\n", 0600, std::uint64_t{42}},
        {"42", 0400, std::uint64_t{42}},
        {"0\n", 0600, std::uint64_t{0}},
        {"18446744073709551615\n", 0600, std::uint64_t{18446744073709551615u}},
        {"18446744073709551616", 0600, usage("number too large to fit in target type")},
        {"42\n\n", 0600, usage("invalid digit found in string")},
        {"42\r\n", 0600, usage("invalid digit found in string")},
        {" 42", 0600, usage("invalid digit found in string")},
        {"+42", 0600, usage("invalid digit found in string")},
        {"-1", 0600, usage("invalid digit found in string")},
        {"0x10", 0600, usage("invalid digit found in string")},
        {"", 0600, usage("cannot parse integer from empty string")},
        {"\n", 0600, usage("cannot parse integer from empty string")},
        // Readable or writable by others: refused before the content is read.
        {"42\n", 0640, error("is accessible by group or others (mode 0640)")},
        {"42\n", 0604, error("is accessible by group or others (mode 0604)")},
        {"42\n", 0620, error("is accessible by group or others (mode 0620)")},
        {"junk", 0644, error("is accessible by group or others (mode 0644)")},
        {"42\n", 0700, std::uint64_t{42}},  // execute bits give nothing away
    };
    for (const auto& c : cases) {
        const std::string path = write(c.content, c.mode);
        const auto got = read_key_file(path);
        SCOPED_TRACE(testing::Message() << "content [" << c.content << "] mode " << std::oct << c.mode);
        if (const auto* key = std::get_if<std::uint64_t>(&c.want)) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *key);
            continue;
        }
        ASSERT_FALSE(got);
        const auto& want = std::get<Failure>(c.want);
        const auto& err = got.error();
        EXPECT_EQ(err.usage, want.usage);
        if (want.usage) {
            EXPECT_EQ(err.message, "--key-file '" + path + "': " + want.message);
        } else {
            // Plain failures are checked by prefix only: rfind at position 0 returns 0 only when
            // the message starts with the expected text.
            EXPECT_EQ(err.message.rfind("key file '" + path + "' " + want.message, 0), 0u) << err.message;
        }
    }
}

TEST_F(KeyFile, MissingFileAndDirectory) {
    const auto missing = read_key_file(dir_ + "/none");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().usage);
    // The message ends with the operating system's error text and its number, 2 for a missing
    // file.
    EXPECT_EQ(missing.error().message,
              "failed to read key file '" + dir_ + "/none': No such file or directory (os error 2)");
    // Neither a directory, nor a pipe nobody writes to, nor an endless device
    // is read: each is refused at once.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each of the three is expected to give the same non-usage failure naming its path.
    for (const std::string& path : {dir_, fifo, std::string("/dev/zero")}) {
        const auto got = read_key_file(path);
        ASSERT_FALSE(got) << path;
        EXPECT_FALSE(got.error().usage);
        EXPECT_EQ(got.error().message, "failed to read key file '" + path + "': not a regular file");
    }
}

}  // namespace
}  // namespace qb
