/*
 * show_otapath: a C++ program on libotanote. Prints the library version it
 * was built against, then the server of the update the device is armed with.
 *
 * Build against the installed library, with pkg-config:
 *   c++ -o show_otapath show_otapath.cpp $(pkg-config --cflags --libs otanote)
 * or with CMake:
 *   find_package(otanote 0.1 CONFIG REQUIRED)
 *   target_link_libraries(show_otapath PRIVATE otanote::otanote)
 *
 * Exit status 0 when a valid OTA path is stored, 1 otherwise. The library
 * prints its own progress and failure lines; the lines that begin with
 * "show_otapath:" are this program's.
 */
#include <otanote/otanote.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace {

// "http://10.0.0.1:8080/ota/software.swu" -> "10.0.0.1:8080"
std::string_view server_of(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos)
        url.remove_prefix(scheme_end + 3);
    return url.substr(0, url.find('/'));
}

} // namespace

int main()
{
    std::printf("show_otapath: libotanote %s\n", OTANOTE_VERSION);

    // The result does not matter: eMMC devices have no "/proc/mtd".
    load_mtd_table();

    std::array<char, OTANOTE_OTAPATH_BUF> url{};
    if (get_otapath(url.data()) != 0) {
        std::printf("show_otapath: no update armed\n");
        return 1;
    }
    const std::string_view server = server_of(url.data());
    std::printf("show_otapath: update from %.*s\n", static_cast<int>(server.size()), server.data());
    return 0;
}
