/*
 * Checks how the simulator's command line turns a --net vde: argument into a network choice and a
 * URL, and that the help mentions it. Rows of a table are parsed one by one into fresh options:
 * accepted rows are compared by URL, refused ones by a fragment of the error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/options.h"
#include "host/vde_net.h"

namespace {
TEST(VdeOptions, net_vde_takes_a_url_or_the_path_of_a_switch)
{
    struct Case {
        std::vector<const char *> args;
        bool ok;
        const char *url;
        const char *error_part;
    } cases[] = {
        {{"--net", "vde:/run/user/1000/switch"}, true, "vde:///run/user/1000/switch", ""},
        {{"--net", "vde:relative/switch"}, true, "vde://relative/switch", ""},
        {{"--net=vde:vde:///tmp/sw"}, true, "vde:///tmp/sw", ""},
        {{"--net", "vde:vxvde://239.1.2.3"}, true, "vxvde://239.1.2.3", ""},
        {{"--net", "vde:tap://vt0"}, true, "tap://vt0", ""},
        {{"--net", "vde:slirp://"}, true, "slirp://", ""},
        {{"--net", "vde:"}, false, "", "needs a URL or the path of a switch"},
        {{"--net", "vde"}, false, "", "vde:URL"},
        {{"--net", "vde:/tmp/sw", "--nic", "eth0"}, false, "", "give one"},
    };
    for (const Case &c : cases) {
        // The program name goes in front because the parser receives argv as main does, with the
        // arguments from index 1.
        std::vector<const char *> argv = {"qalmore-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions o;
        std::string error;
        bool ok = options_parse(int(argv.size()), argv.data(), o, error);
        // Stops at the first wrong verdict, since the checks below depend on it.
        ASSERT_EQ(ok, c.ok) << c.args.back() << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(o.net, NetChoice::vde) << c.args.back();
        EXPECT_EQ(o.vde_url, c.url) << c.args.back();
    }
}

TEST(VdeOptions, the_help_names_the_vde_network)
{
    EXPECT_NE(options_usage().find("--net vde:URL"), std::string::npos);
}
}  // namespace
