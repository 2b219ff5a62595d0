#include "os/socket_owner.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>
#include <vector>

namespace klipsor {
namespace {
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h) ::CloseHandle(h);
    }
};

// The user SID of a process's token, copied out; empty when the process or its token cannot be
// opened (a process of another user that we may not query, one that has ended).
std::vector<unsigned char> user_sid_of(HANDLE process) {
    Handle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token.h)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return {};
    PSID const sid = reinterpret_cast<TOKEN_USER const*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return {};
    auto const* bytes = static_cast<unsigned char const*>(sid);
    return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<unsigned char> const& own_sid() {
    static std::vector<unsigned char> const sid = user_sid_of(::GetCurrentProcess());
    return sid;
}

struct Owners {
    bool client_found = false;
    DWORD client_pid = 0;   // the process of the client's end
    DWORD server_pid = 0;   // the process of our own end: ours, when the table names it
};

// The processes that own both ends of the connection, from the table of TCP connections with
// their owning processes.
Owners owners_of(TcpConnection const& c) {
    Owners owners;
    std::vector<unsigned char> table;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the call that sizes it and the one that fills it, by many rows
    // when many connections come and go.
    for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.resize(size + size / 2 + 65536);
        size = static_cast<DWORD>(table.size());
        rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR) return owners;
    auto const* rows = reinterpret_cast<MIB_TCPTABLE_OWNER_PID const*>(table.data());
    // The table's addresses and ports are in network byte order, a port in the low 16 bits.
    DWORD const client_address = htonl(c.remote_address);
    DWORD const client_port = htons(c.remote_port);
    DWORD const server_address = htonl(c.local_address);
    DWORD const server_port = htons(c.local_port);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        auto const& row = rows->table[i];
        if (row.dwLocalAddr == client_address && (row.dwLocalPort & 0xFFFF) == client_port &&
            row.dwRemoteAddr == server_address && (row.dwRemotePort & 0xFFFF) == server_port) {
            owners.client_found = true;
            owners.client_pid = row.dwOwningPid;
        }
        if (row.dwLocalAddr == server_address && (row.dwLocalPort & 0xFFFF) == server_port &&
            row.dwRemoteAddr == client_address && (row.dwRemotePort & 0xFFFF) == client_port)
            owners.server_pid = row.dwOwningPid;
    }
    return owners;
}
} // namespace

SocketOwner peer_owner(TcpConnection const& c) {
    Owners const owners = owners_of(c);
    if (!owners.client_found) return SocketOwner::unknown;
    // Process 0 owns a connection whose process has closed it; when our own end, too, has no
    // owner, the table names none at all.
    if (owners.client_pid == 0) return owners.server_pid == 0 ? SocketOwner::unreported : SocketOwner::unknown;
    DWORD const pid = owners.client_pid;
    if (own_sid().empty()) return SocketOwner::unknown;
    Handle process;
    process.h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process we may not even query runs under another account (or is a system process).
    if (!process.h) return ::GetLastError() == ERROR_ACCESS_DENIED ? SocketOwner::other_user : SocketOwner::unknown;
    auto const sid = user_sid_of(process.h);
    if (sid.empty()) return SocketOwner::unknown;
    return sid == own_sid() ? SocketOwner::own_user : SocketOwner::other_user;
}
} // namespace klipsor
