#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dfuse_emulator
{
    /** The words of the command line and fault texts, and the values they stand for. */
    template <typename Value>
    using NameTable = std::vector<std::pair<const char*, Value>>;

    /** Sets value to what name stands for; false when the table has no such name. */
    template <typename Value>
    bool lookUp (const NameTable<Value>& table, const std::string& name, Value& value)
    {
        for (auto& entry : table)
        {
            if (name == entry.first)
            {
                value = entry.second;
                return true;
            }
        }

        return false;
    }

    /** The name of a value, or its number when the table has none. */
    template <typename Value>
    std::string nameOf (const NameTable<Value>& table, Value value)
    {
        for (auto& entry : table)
            if (entry.second == value)
                return entry.first;

        return std::to_string (static_cast<int64_t> (value));
    }
}
