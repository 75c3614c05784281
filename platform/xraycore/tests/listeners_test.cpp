#include "loopback_listeners.h"

#include <gtest/gtest.h>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

TEST(LoopbackListeners, OnlySocketsDirectlyInThePrivateDirectoryStayPaths)
{
    const std::filesystem::path directory = "/run/user/1000/kelvra/proxy-Ab12Cd";
    struct Case {
        const char *name;
        const char *listen;
        bool withDirectory;
        bool kept;
    };
    const Case cases[] = {
        {"a socket in the directory", "/run/user/1000/kelvra/proxy-Ab12Cd/http-1.sock", true, true},
        {"the same without a directory given", "/run/user/1000/kelvra/proxy-Ab12Cd/http-1.sock", false, false},
        {"a way out and back in", "/run/user/1000/kelvra/proxy-Ab12Cd/../proxy-Ab12Cd/x.sock", true, false},
        {"a dot on the way", "/run/user/1000/kelvra/proxy-Ab12Cd/./x.sock", true, false},
        {"below the directory", "/run/user/1000/kelvra/proxy-Ab12Cd/sub/x.sock", true, false},
        {"the directory itself", "/run/user/1000/kelvra/proxy-Ab12Cd/", true, false},
        {"a file of the user's elsewhere", "/home/someone/.bashrc", true, false},
        {"an abstract socket, open to every local user", "@kelvra", true, false},
        {"a relative path", "http-1.sock", true, false},
    };
    for (const Case &c : cases) {
        Json config = {{"inbounds", {{{"tag", "in"}, {"protocol", "http"}, {"listen", c.listen}}}}};
        const auto lines = confineListenersToLoopback(
            config, c.withDirectory ? std::optional<std::filesystem::path>(directory) : std::nullopt);
        const std::string listen = config["inbounds"][0]["listen"].get<std::string>();
        if (c.kept) {
            EXPECT_EQ(listen, c.listen) << c.name;
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            EXPECT_EQ(listen, "127.0.0.1") << c.name;
            EXPECT_EQ(lines.size(), 1u) << c.name;
        }
    }
}

} // namespace
} // namespace kelvra::xraycore
