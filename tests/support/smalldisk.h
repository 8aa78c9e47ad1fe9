// A small tmpfs mounted on a folder for the length of a test, where a disk that fills up is the case; mounting needs
// root, so a test without it skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace xjqtest {

class SmallDisk {
public:
    // Mounts a tmpfs of the size ("64k") on the folder, made where missing; Mounted() says whether it is there.
    SmallDisk(const std::filesystem::path &folder, const std::string &size) : path_(folder.string()) {
        std::filesystem::create_directories(folder);
        mounted_ = std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + path_ + "' 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_ && std::system(("umount '" + path_ + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot unmount " << path_;
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool Mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

} // namespace xjqtest
