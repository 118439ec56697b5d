// SPDX-License-Identifier: Apache-2.0
// abi_real_test.cpp - the built library exports exactly the names that
// include/plc_module.h declares with PLC_API: every one resolves through
// dlsym, and the dynamic symbol table holds no other defined symbol.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

bool identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The identifier that ends just before position `end` (spaces and '*' skipped).
std::string identifier_before(const std::string &text, size_t end)
{
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '*' || text[end - 1] == '\t'))
        --end;
    size_t begin = end;
    while (begin > 0 && identifier_char(text[begin - 1]))
        --begin;
    return text.substr(begin, end - begin);
}

// Every name declared with PLC_API: a function is named by the identifier
// before its '(', a data object by the one before its '[' or ';'.
std::set<std::string> declared_names(void)
{
    std::ifstream header(PLC_SOURCE_DIR "/include/plc_module.h");
    EXPECT_TRUE(header.good());
    std::set<std::string> names;
    std::string line;
    while (std::getline(header, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue; // the PLC_API definitions themselves
        size_t api = line.find("PLC_API ");
        if (api == std::string::npos)
            continue;
        std::string declaration = line.substr(api);
        size_t comment = declaration.find("/*");
        if (comment != std::string::npos)
            declaration.resize(comment);
        size_t end = declaration.find('(');
        if (end == std::string::npos)
            end = declaration.find_first_of("[;");
        if (end == std::string::npos)
            continue;
        std::string name = identifier_before(declaration, end);
        if (!name.empty())
            names.insert(name);
    }
    return names;
}

// Symbols every ELF shared object carries from the toolchain: the section
// and image boundary markers and the init/fini entry points.
const std::set<std::string> toolchain_symbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};
// AddressSanitizer builds add one ODR indicator per exported data object.
const std::string sanitizer_prefix = "__odr_asan.";

std::set<std::string> exported_names(void)
{
    std::set<std::string> names;
    std::string command = std::string("nm -D --defined-only '") + PLC_TEST_MODULE_PATH + "'";
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe)
        return names;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::istringstream fields(buffer);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue;
        size_t version = name.find('@'); // versioned names: name@VERSION
        if (version != std::string::npos)
            name.resize(version);
        if (!toolchain_symbols.count(name) && name.rfind(sanitizer_prefix, 0) != 0)
            names.insert(name);
    }
    EXPECT_EQ(pclose(pipe), 0) << "is nm installed?";
    return names;
}

TEST(ExportedAbi, EveryDeclaredNameResolves)
{
    std::set<std::string> declared = declared_names();
    ASSERT_GT(declared.size(), 90u); // the header was read
    void *module = dlopen(PLC_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    for (const std::string &name : declared)
        EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
    dlclose(module);
}

TEST(ExportedAbi, NothingOutsideTheHeaderIsExported)
{
    std::set<std::string> declared = declared_names();
    std::set<std::string> exported = exported_names();
    ASSERT_FALSE(exported.empty());
    for (const std::string &name : exported)
        EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
}

} // namespace
