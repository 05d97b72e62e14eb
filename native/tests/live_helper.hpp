// The real helper on a free port in this test process, beside the real test
// provider, logging into a temporary LOCALAPPDATA.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "context.hpp"
#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "provider.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"

namespace testutil {

struct LiveHelper {
    TempDir dir;
    TestProvider provider;
    std::uint16_t port = 0;
    std::string prefix;  // "/proxy/{token}"

    explicit LiveHelper(bool second_port = false) : provider(second_port) {
        EXPECT_TRUE(provider.ok()) << provider.error();
        ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);
        auto r = server::start_helper_server_on(test_app(), 0);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (r.ok()) port = *r;
        prefix = server::current_proxy_prefix();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // The helper's address for a route ("/proxy/", "/warm/") and a query.
    std::string route(const std::string& segment, const std::string& query) const {
        return origin() + server::token_route(prefix, segment) + query;
    }
    std::string proxy_url(const std::string& address) const { return route("/proxy/", "?url=" + encoded(address)); }
    std::string warm_url(const std::string& address) const { return route("/warm/", "?url=" + encoded(address)); }
    static std::string encoded(const std::string& text) {
        std::string out;
        platform::url::form_encode_append(out, text);
        return out;
    }
    std::string log() const { return read_file(dir.path / "Quorvellan" / "Logs" / "app.log"); }
};

}  // namespace testutil
