// The helper on a free port beside the test provider, with its logs and
// temporary files in folders of the test's own: the common setup of the
// tests that convert or proxy the generated films.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "films.hpp"
#include "server/helper.hpp"
#include "testutil.hpp"

class HelperWithFilms : public ::testing::Test {
protected:
    testutil::TempDir logs, tmp;
    std::optional<testutil::ScopedEnv> tmp_env, convert_env;
    std::optional<films::Provider> provider;
    std::uint16_t port = 0;
    std::string host, proxy_prefix, remux_route, subs_route;

    // Starts the provider and the helper; `builtin` picks the built-in
    // converter over FFmpeg for the helper's conversions.
    void start_helper(bool builtin = false) {
        provider.emplace();
        ASSERT_NE(provider->port, 0) << "the test provider did not start";
        ::setenv("LOCALAPPDATA", logs.path.c_str(), 1);
        tmp_env.emplace("TMPDIR", tmp.path.string());
        if (builtin) convert_env.emplace("BRELLOWIND_CONVERT", "1");
        auto r = server::start_helper_server_on(testutil::test_app(), 0);
        ASSERT_TRUE(r.ok());
        port = *r;
        host = "127.0.0.1:" + std::to_string(port);
        proxy_prefix = server::current_proxy_prefix();
        remux_route = server::token_route(proxy_prefix, "/remux/");
        subs_route = server::token_route(proxy_prefix, "/subs/");
    }
};
