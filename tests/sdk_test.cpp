// The S-function interface layer: parameters built from model values as
// plug-ins read them, and plug-ins that export nothing but mexFunction.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "mx_array.hpp"

namespace {

using json = nlohmann::ordered_json;

// Checks the C++ layer that hands model values to plug-ins, then the plug-in binaries themselves.
// The conversion tests build arrays from JSON or plain values and read them back through the C mx
// functions, so they cover shape, storage order, refusals and string truncation. The last test
// works on built shared objects instead, listing their dynamic symbols with external tools. The
// tests share no state and can run in any order.
TEST(Parameters, ModelValuesBecomeMatlabArrays)
{
    auto s = kv::mx_from_json(json::parse(R"({"C_eev": 3e-7, "name": "R134a", "v": [1, 2, 3], "m": [[1, 2], [3, 4], [5, 6]]})"), "p");
    ASSERT_TRUE(mxIsStruct(s.get()));
    EXPECT_EQ(mxGetNumberOfFields(s.get()), 4);
    EXPECT_EQ(mxGetPr(mxGetField(s.get(), 0, "C_eev"))[0], 3e-7);
    EXPECT_EQ(mxGetField(s.get(), 0, "missing"), nullptr);
    EXPECT_EQ(mxGetField(s.get(), 1, "C_eev"), nullptr); // one element only
    EXPECT_EQ(mxGetPr(mxGetField(s.get(), 0, "name")), nullptr); // a string has no doubles
    const mxArray *m = mxGetField(s.get(), 0, "m");
    EXPECT_EQ(mxGetM(m), 3u);
    EXPECT_EQ(mxGetN(m), 2u);
    // The 3x2 matrix is stored as 1, 3, 5, 2, 4, 6; row-major storage would give 2 here.
    EXPECT_EQ(mxGetPr(m)[1], 3.0); // column-major
    EXPECT_EQ(mxGetNumberOfElements(mxGetField(s.get(), 0, "v")), 3u);

    auto arr = kv::mx_from_json(json::parse(R"([{"a": 1}, {"a": 2}])"), "p");
    EXPECT_EQ(mxGetPr(mxGetField(arr.get(), 1, "a"))[0], 2.0);
    // Elements of a struct array share one set of fields, so objects with different keys are
    // refused.
    EXPECT_THROW(kv::mx_from_json(json::parse(R"([{"a": 1}, {"b": 2}])"), "p"), std::invalid_argument);
    EXPECT_THROW(kv::mx_from_json(json::parse(R"([1, "x"])"), "p"), std::invalid_argument);
    EXPECT_THROW(kv::mx_from_json(json::parse(R"([[1, 2], [3]])"), "p"), std::invalid_argument);
}

TEST(Parameters, NestingBeyondTheLimitIsRefusedNotARecursionToTheEnd)
{
    json deep = 1.0;
    // The temporary takes over the old value before the assignment, so each pass adds one level
    // around it.
    for (int i = 0; i < 150; ++i) deep = json{{"a", std::move(deep)}};
    try {
        kv::mx_from_json(deep, "parameter 0");
        FAIL() << "accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("nested more than 100 levels deep"), std::string::npos) << e.what();
    }
    // Exactly 100 objects around a number must still pass.
    json fits = 1.0;
    for (int i = 0; i < 100; ++i) fits = json{{"a", std::move(fits)}};
    EXPECT_TRUE(mxIsStruct(kv::mx_from_json(fits, "parameter 0").get()));
}

TEST(Parameters, StringsAreCutToTheBuffer)
{
    const std::string long_name(120, 'x');
    auto a = kv::mx_string(long_name);
    char buf[100];
    EXPECT_EQ(mxGetString(a.get(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), long_name.substr(0, 99));
    auto b = kv::mx_string("R134a");
    EXPECT_EQ(mxGetString(b.get(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "R134a");
    auto n = kv::mx_scalar(1.0);
    // A non-string also returns 1, but empties the buffer, which still held "R134a".
    EXPECT_EQ(mxGetString(n.get(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
}

TEST(Plugins, ExportMexFunctionAlone)
{
    int checked = 0;
    for (const char *folder : {KELVARN_BUILD_DIR "/plugins", KELVARN_TEST_PLUGIN_DIR}) {
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".so") continue;
            const std::string cmd = "nm -D --defined-only '" + entry.path().string() + "' | awk '{print $3}'";
            std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
            ASSERT_TRUE(p);
            std::string symbols;
            char line[512];
            while (fgets(line, sizeof line, p.get())) symbols += line;
            // An exact match also fails on empty output, as when nm cannot read the file.
            EXPECT_EQ(symbols, "mexFunction\n") << entry.path();
            ++checked;
        }
    }
    // Without this count, folders holding no .so files would pass unchecked.
    EXPECT_GE(checked, 3);
}

} // namespace
