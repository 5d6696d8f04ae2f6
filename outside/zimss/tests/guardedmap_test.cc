// Guarded mappings: a file cut short under one reads as zeros and is marked cut instead
// of ending the process; one that cannot be guarded is not made; any other SIGBUS
// still ends the process.
#include "guardedmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace {

using zimss::GuardedMapping;

constexpr std::size_t kFileSize = 3 * 4096 + 100;

struct OpenFile {
    explicit OpenFile(const std::string& relative, const std::string& bytes)
        : path(platform::testing::WriteFile(relative, bytes)),
          fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
    std::string path;
    int fd;
};

// Every byte, so that each page is touched.
std::size_t Nonzero(const unsigned char* p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += static_cast<const volatile unsigned char*>(p)[i] != 0;
    return count;
}

TEST(GuardedMapping, AFileCutShortUnderItReadsAsZerosAndIsMarkedCut) {
    OpenFile file("guarded/cut", std::string(kFileSize, 'x'));
    ASSERT_GE(file.fd, 0);
    GuardedMapping mapping(file.fd, kFileSize);
    ASSERT_TRUE(mapping.ok());
    EXPECT_EQ(Nonzero(mapping.data(), mapping.size()), kFileSize);
    EXPECT_FALSE(mapping.Cut());

    // Another writer cuts the file to one page: the pages past it would raise SIGBUS.
    // The first page still holds the file's bytes until the second faults; from then
    // on the whole mapping is zeros.
    ASSERT_EQ(truncate(file.path.c_str(), 4096), 0);
    EXPECT_EQ(Nonzero(mapping.data(), mapping.size()), 4096u);
    EXPECT_TRUE(mapping.Cut());
    EXPECT_EQ(Nonzero(mapping.data(), mapping.size()), 0u);

    // The next mapping is its own, whole and not cut.
    OpenFile other("guarded/whole", std::string(kFileSize, 'y'));
    GuardedMapping next(other.fd, kFileSize);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(Nonzero(next.data(), next.size()), kFileSize);
    EXPECT_FALSE(next.Cut());
}

TEST(GuardedMapping, OnlyAWholeRegularFileIsMappedAndOnlyAsManyAsAreGuarded) {
    OpenFile file("guarded/plain", std::string(kFileSize, 'z'));
    ASSERT_GE(file.fd, 0);
    const int folder = open(platform::testing::TestRoot().c_str(), O_RDONLY | O_DIRECTORY);
    struct Case {
        const char* what;
        int fd;
        std::size_t length;
    } cases[] = {
        {"no descriptor", -1, kFileSize},
        {"nothing to map", file.fd, 0},
        {"the file is shorter than said", file.fd, kFileSize + 1},
        {"the file is longer than said", file.fd, kFileSize - 1},
        {"a folder", folder, 4096},
    };
    for (const Case& c : cases) {
        GuardedMapping mapping(c.fd, c.length);
        EXPECT_FALSE(mapping.ok()) << c.what;
        EXPECT_EQ(mapping.data(), nullptr) << c.what;
        EXPECT_FALSE(mapping.Cut()) << c.what;
    }
    close(folder);

    // Every guarded mapping takes a place in a fixed table; past it the caller reads.
    std::vector<std::unique_ptr<GuardedMapping>> alive;
    for (std::size_t i = 0; i < zimss::kGuardedMappings; ++i) {
        alive.push_back(std::make_unique<GuardedMapping>(file.fd, kFileSize));
        ASSERT_TRUE(alive.back()->ok()) << i;
    }
    EXPECT_FALSE(GuardedMapping(file.fd, kFileSize).ok());
    alive.pop_back();
    EXPECT_TRUE(GuardedMapping(file.fd, kFileSize).ok());
}

TEST(GuardedMappingDeathTest, ASigbusOutsideTheGuardedMappingsStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OpenFile guarded("guarded/installed", std::string(kFileSize, 'g'));
    GuardedMapping installed(guarded.fd, kFileSize);
    ASSERT_TRUE(installed.ok());
    OpenFile plain("guarded/unguarded", std::string(kFileSize, 'u'));
    ASSERT_GE(plain.fd, 0);
    EXPECT_DEATH(
        {
            void* p = mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, plain.fd, 0);
            if (p != MAP_FAILED && truncate(plain.path.c_str(), 0) == 0)
                Nonzero(static_cast<const unsigned char*>(p), kFileSize);
            std::_Exit(0);  // not reached when the read raised SIGBUS
        },
        "");
    EXPECT_EQ(Nonzero(installed.data(), installed.size()), kFileSize);
}

}  // namespace
