// One program per user and data directory for starts without KL_PORT. The running instance holds
// INSTANCE_LOCK_FILE in APPDATA locked for its whole life (FileLock, as the work directories'
// marks are) and has written its address to INSTANCE_ADDRESS_FILE beside it; a later start that
// finds the lock held opens that address instead of starting a server of its own.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "os/file_lock.hpp"

namespace klipsor {
inline constexpr char const* INSTANCE_LOCK_FILE = "instance.lock";
inline constexpr char const* INSTANCE_ADDRESS_FILE = "instance.address";

struct InstanceClaim {
    std::unique_ptr<FileLock> lock;  // held: this start is the instance, and publishes its address
    std::string running_url;         // else: the address the running instance answers on
};
// Takes the instance lock, or finds the instance that holds it: its published address, once a
// connection to it succeeds. An instance still starting is waited for at most `patience`; throws
// std::runtime_error when neither the lock nor a live address came within it.
InstanceClaim claim_instance(std::chrono::milliseconds patience);
// Writes the address where a later start finds it (by the lock's holder, once its server listens).
void publish_instance_address(std::string const& url);
} // namespace klipsor
