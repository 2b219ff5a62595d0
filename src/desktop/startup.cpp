#include "desktop/startup.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "os/env.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "core/work_dirs.hpp"
#include "desktop/browser.hpp"
#include "desktop/folder_picker.hpp"
#include "desktop/self_test.hpp"
#include "desktop/window.hpp"
#include "server/http.hpp"
#include "server/routes_page.hpp"
#include "server/routes_pick.hpp"

namespace klipsor {
namespace {
// The window shell's name at the front of the browser-mode line: the one each platform would use.
char const* window_shell_name() { return IS_WINDOWS ? "WebView2" : "WebKitGTK"; }

[[noreturn]] void fail(std::string const& why) { throw std::runtime_error(why); }
} // namespace

std::optional<std::string> self_test_switch(std::vector<std::string> const& args) {
    constexpr std::string_view prefix = "--self-test=";
    for (auto const& a : args)
        if (a.starts_with(prefix)) return a.substr(prefix.size());
    return std::nullopt;
}

std::string read_page(std::string const& path) {
    std::string bytes;
    {
        std::error_code ec;
        auto const native = to_native(path);
        if (!std::filesystem::is_regular_file(native, ec)) fail("нет файла страницы " + path);
        std::ifstream in(native, std::ios::binary);
        if (!in) fail("не удалось прочитать страницу " + path);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) fail("не удалось прочитать страницу " + path);
    }
    if (!valid_utf8(bytes)) fail("страница не в кодировке UTF-8: " + path);
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

uint16_t free_port() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(ip::tcp::v4(), ec);
    if (!ec) acceptor.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0), ec);
    if (ec) fail("не удалось получить свободный порт: " + error_text(ec));
    uint16_t const port = acceptor.local_endpoint().port();
    acceptor.close(ec);
    return port;
}

long choose_port() {
    auto const value = env_get("KL_PORT");
    if (!value) return free_port();
    auto const port = parse_integer(*value);
    if (!port) fail("KL_PORT не число: " + *value);
    if (*port == 0) return free_port();
    if (*port < 0 || *port > 65535) fail("KL_PORT вне диапазона портов: " + *value);
    return static_cast<long>(*port);
}

void log_tool_versions() {
    for (std::string const& tool : {FFPROBE, FFMPEG}) {
        Captured const c = version_query(tool, std::chrono::seconds(20));
        if (!c.ran) {
            logline("самотест " + tool + " -> ИСКЛЮЧЕНИЕ: " + c.error);
            continue;
        }
        std::string line = first_output_line(c);
        if (line.empty()) line = "нет вывода";
        logline("самотест " + tool + " -> rc=" + std::to_string(c.exit_status) + "  " + line);
    }
}

int run_app(std::vector<std::string> const& args) {
    if (auto report = self_test_switch(args)) return run_self_test(*report);
    set_folder_picker(pick_folder);
    // Settled once, before the page and the server; asking opens the display.
    WINDOW_SHELL = window_available();
    HTML = read_page(join_path(ASSET_DIR, "klipsor_ui.html"));
    long const port = choose_port();
    Server server(static_cast<uint16_t>(port));
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    logline("сервер запущен на " + url + "  ffmpeg=" + FFMPEG + "  ffprobe=" + FFPROBE);
    log_tool_versions();
    sweep_dead_runs();

    if (WINDOW_SHELL) return run_window(server, url);
    logline(std::string(window_shell_name()) + " не загрузился — открываю запасной браузерный режим");
    if (!IS_WINDOWS) std::cout << "Клипсор: " << url << std::endl;
    std::thread([url] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        open_app_window(url);
    }).detach();
    server.serve_forever();
    return 0;
}
} // namespace klipsor
