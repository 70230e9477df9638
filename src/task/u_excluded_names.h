#pragma once

#include <string>
#include <string_view>
#include <vector>

// The folders and files a task leaves out by name: names or wildcard
// patterns separated by "|" (".git|node_modules|*.min.js"), each matched
// against an entry's own name, never against its path. "*" stands for any
// run of characters, "?" for one character; ASCII letters match either case,
// as the masks do, and every other character only itself. Blanks around a
// piece are dropped, and empty pieces name nothing.
class TExcludedNames
{
public:
    TExcludedNames() = default;
    explicit TExcludedNames(std::string_view patterns);

    bool Empty() const { return m_patterns.empty(); }
    bool Matches(std::string_view name) const;

private:
    struct TPattern
    {
        std::string text;  // ASCII upper-cased
        bool wild = false; // holds "*" or "?"
    };
    std::vector<TPattern> m_patterns;
};

// Why `patterns` cannot name entries, for the user: a piece that holds "/"
// could only match a path. Empty when they can.
std::string ExcludedNamesProblem(std::string_view patterns);
