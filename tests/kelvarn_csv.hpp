// Reads the kelvarn program's CSV results: a header of column names, then
// rows of numbers.
#pragma once

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

struct Csv {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;

    // Index of `name`, or columns.size() when there is none.
    std::size_t column(const std::string &name) const
    {
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (columns[c] == name) return c;
        return columns.size();
    }
    double at(std::size_t row, const std::string &name) const
    {
        const std::size_t c = column(name);
        return c < columns.size() && row < rows.size() && c < rows[row].size() ? rows[row][c] : NAN;
    }
};

inline Csv parse_csv(const std::string &text)
{
    Csv csv;
    std::stringstream in(text);
    std::string line;
    std::getline(in, line);
    std::stringstream head(line);
    for (std::string c; std::getline(head, c, ',');) csv.columns.push_back(c);
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, ',');) row.push_back(std::strtod(c.c_str(), nullptr));
        csv.rows.push_back(row);
    }
    return csv;
}

} // namespace kvtest
