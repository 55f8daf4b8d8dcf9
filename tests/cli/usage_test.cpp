// SPDX-License-Identifier: MIT
// The tool's command line: help, version, options and operands, and the
// usage errors that exit with 2 before anything is read or written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// Each test in a scratch folder of its own (ToolTest).
class Usage : public ToolTest {};

TEST_F(Usage, HelpVersionAndEndOfOptions) {
    const ToolRun version = Tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorbel 1.0.0.1\n");
    const ToolRun help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorbel", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    // After "--", a name that starts with '-' is a file.
    WriteFile(Path("-in.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const ToolRun dashed = Tool({"--", "-in.wav", "-out.wav"});
    fs::current_path(previous);
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(fs::exists(Path("-out.wav")));
}

TEST_F(Usage, UsageErrorsExitWith2AndTouchNothing) {
    WriteFile(Path("a.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    const std::string a = Path("a.wav").string(), out = Path("out").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {a},
        {a, Path("b.wav").string(), Path("c.wav").string()},
        {"--no-such-option", a, Path("b.wav").string()},
        {"-x", a, Path("b.wav").string()},
        {"-j", "2", a, Path("b.wav").string()},  // -j without -o
        {"-o", out},                             // no inputs
        {"-j", "0", "-o", out, a},
        {"-j", "many", "-o", out, a},
        {"-o"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i]));
        const ToolRun r = Tool(cases[i]);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: quorbel"), std::string::npos) << r.err;
    }
    // The message names the offending option, wherever it stands.
    const ToolRun named = Tool({a, "--no-such-option", Path("b.wav").string()});
    EXPECT_EQ(named.err.rfind("quorbel: unknown option '--no-such-option'\n", 0), 0u) << named.err;

    // Two inputs with one output name: refused before anything is written.
    fs::create_directory(Path("other"));
    WriteFile(Path("other/a.flac"), Text("x"));
    const ToolRun clash = Tool({"-o", out, a, Path("other/a.flac").string()});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("would both be written to"), std::string::npos) << clash.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Usage, QuietKeepsStandardOutputEmpty) {
    WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(3000), 1, 22050));
    const ToolRun r = Tool({"-q", Path("in.wav").string(), Path("out.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(Path("out.wav")));
}

}  // namespace
