// The README's table of failure codes, made from the engine's one table of failures.
//   failure-codes                  prints the table
//   failure-codes --check FILE     fails when FILE's table differs from it
//   failure-codes --write FILE     puts it into FILE
// The table stands in FILE between the begin and end markers below.

#include <Failures.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
    const std::string beginMarker = "<!-- failure-codes:begin -->";
    const std::string endMarker = "<!-- failure-codes:end -->";

    std::string table()
    {
        std::ostringstream out;
        out << "| code | text | meaning |\n|---|---|---|\n";

        for (std::size_t i = 0; i < failureTableSize; ++i)
        {
            const auto& row = failureTable[i];
            out << "| " << (*row.code != 0 ? row.code : "none") << " | " << failureText (row.failure) << " | " << row.meaning << " |\n";
        }

        return out.str();
    }

    bool read (const std::string& path, std::string& contents)
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        contents = all.str();
        return static_cast<bool> (in);
    }
}

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";

    if (mode.empty())
    {
        std::cout << table();
        return 0;
    }

    std::string contents;

    if (argc != 3 || (mode != "--check" && mode != "--write") || ! read (argv[2], contents))
    {
        std::cerr << "usage: failure-codes [--check|--write FILE]\n";
        return 2;
    }

    const auto begin = contents.find (beginMarker);
    const auto end = contents.find (endMarker);

    if (begin == std::string::npos || end == std::string::npos || end < begin)
    {
        std::cerr << argv[2] << ": no table between " << beginMarker << " and " << endMarker << "\n";
        return 1;
    }

    const auto start = begin + beginMarker.size() + 1;
    const auto current = contents.substr (start, end - start);

    if (mode == "--check")
    {
        if (current == table())
            return 0;

        std::cerr << argv[2] << "'s table of failure codes differs from the engine's; expected:\n" << table()
                  << "found:\n" << current << "(build/bin/failure-codes --write " << argv[2] << " puts it right)\n";
        return 1;
    }

    std::ofstream (argv[2], std::ios::binary) << contents.substr (0, start) << table() << contents.substr (end);
    return 0;
}
