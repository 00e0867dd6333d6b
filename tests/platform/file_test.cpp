// Whole-file replacement: a reader sees the old content or the new one,
// the new file has the mode asked for, and no temporary file stays behind,
// whether the replacement worked or not.
#include "harness.h"
#include "sys.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <set>
#include <string>

namespace
{

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(FileReplace, TheNewContentTakesTheOldOnesPlaceWithTheModeAsked)
{
    harness::TempRoot root(false);
    const std::string path = root.file("/w/secret.pem");
    for (int flags : {0, (int)FILE_REPLACE_SYNC}) {
        root.write("/w/secret.pem", "the old content, longer than the new\n");
        const std::string text = "new\n";
        ASSERT_EQ(file_replace(path.c_str(), text.data(), text.size(), 0600, flags), 0);
        EXPECT_EQ(root.read("/w/secret.pem"), text);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "flags " << flags;
        EXPECT_EQ(names_in(root.file("/w")), std::set<std::string>{"secret.pem"});
    }
    ASSERT_EQ(file_replace(path.c_str(), "", 0, 0644, 0), 0);
    EXPECT_EQ(root.read("/w/secret.pem"), "");
}

TEST(FileReplace, WhatCannotBeReplacedStaysAsItWas)
{
    harness::TempRoot root(false);
    // a folder in the way: the rename fails after the temporary file was written
    root.write("/w/busy/inside", "kept");
    const std::string busy = root.file("/w/busy");
    EXPECT_EQ(file_replace(busy.c_str(), "x", 1, 0644, FILE_REPLACE_SYNC), -1);
    EXPECT_EQ(root.read("/w/busy/inside"), "kept");
    EXPECT_EQ(names_in(root.file("/w")), std::set<std::string>{"busy"});

    const std::string missing = root.file("/no/such/dir/f");
    errno = 0;
    EXPECT_EQ(file_replace(missing.c_str(), "x", 1, 0644, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(file_replace(nullptr, "x", 1, 0644, 0), -1);
    EXPECT_EQ(file_replace(root.file("/w/").c_str(), "x", 1, 0644, 0), -1) << "no file name";
    EXPECT_EQ(names_in(root.file("/w")), std::set<std::string>{"busy"});
}

} // namespace
