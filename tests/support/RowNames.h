#pragma once

// A row of a parameterised table named after its own text, as GoogleTest accepts names: so a
// failing row is named in CTest's list, not only in a trace inside a loop.
#include <cctype>
#include <string>

namespace zq4test
{
    inline std::string rowName (std::string text)
    {
        for (auto& c : text)
            if (! std::isalnum ((unsigned char) c))
                c = '_';

        return text.empty() ? std::string ("empty") : text;
    }

    /** For INSTANTIATE_TEST_SUITE_P: names each row by the given member. */
    template <auto member>
    struct NamedBy
    {
        template <typename Info>
        std::string operator() (const Info& info) const   { return rowName (info.param.*member); }
    };
}
