// A test run as root that needs permission bits and owners to bind it, as they bind any other
// user. Built from plain_user_posix.cpp or plain_user_win32.cpp.
#pragma once

namespace klipsor::test {
// For its life, the calling thread (and that thread alone) gives up root's powers over files:
// reading, writing and entering what the bits forbid, and giving files to other owners. Nothing
// changes for a test run by another user, nor on Windows.
class AsPlainUser {
public:
    AsPlainUser();
    ~AsPlainUser();
    AsPlainUser(AsPlainUser const&) = delete;
    AsPlainUser& operator=(AsPlainUser const&) = delete;
    // False when the powers were there and could not be given up: the test cannot run here.
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
    bool dropped_ = false;
    unsigned saved_effective_ = 0;
};
} // namespace klipsor::test
