// The command line: otanote write URL | read | clean.
#include "otanote/otanote.h"
#include "common/out.h"

#include <array>
#include <cstring>

using namespace otanote;

void print_usage(void)
{
    print_line("eg:otanote write http://192.168.1.100:8080/otaupdate/swupdate/software.swu");
    print_line("     otanote read");
    print_line("     otanote clean");
}

int otanote_main(int argc, char **argv)
{
    std::array<char, OTANOTE_OTAPATH_BUF> url{};

    if (argc != 2 && argc != 3) {
        print_usage();
        return -1;
    }

    // eMMC devices have no "/proc/mtd"; their store does not need the table.
    // Loaded before the word is checked, so a wrong word still prints the
    // table first: the output scripts have always matched.
    (void)load_mtd_table();

    const char *word = argv[1];
    if (argc == 3) {
        if (std::strcmp(word, "write") == 0) {
            if (set_otapath(argv[2]) == 0)
                return 0;
            print_fmt("set otapath : %s failed!\n", word);
            return -1;
        }
    } else if (std::strcmp(word, "read") == 0) {
        if (get_otapath(url.data()) == 0)
            return 0;
        print_line("get otapath failed!");
        return -1;
    } else if (std::strcmp(word, "clean") == 0) {
        if (clean_otapath() == 0)
            return 0;
        print_line("clean otapath failed!");
        return -1;
    }
    print_usage();
    return -1;
}
