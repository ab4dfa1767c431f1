// JSON text built in plain C++ (no interpreter, so usable without the GIL), laid out as
// Python's json.dumps lays it out: with an indent, one member per line ("key": value); without
// one, on one line with ", " and ": ". Strings are bytes written as they are (file names keep
// theirs) with only '"', '\' and control characters escaped, as json.dumps(ensure_ascii=False)
// escapes them; numbers are written as repr() writes a float.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace frame {

// `v` as repr(float) shows it: the shortest text that reads back exactly, "1.0", "1e+16",
// "1e-05"; json.dumps's "NaN", "Infinity" and "-Infinity" for the others.
std::string float_repr(double v);

class JsonText {
public:
    // indent < 0: all on one line.
    explicit JsonText(int indent = 2) : indent_(indent) {}

    JsonText& open();   // {
    JsonText& close();  // }
    JsonText& key(std::string_view name);
    JsonText& string(std::string_view bytes);
    JsonText& integer(long long v);
    JsonText& number(double v);
    JsonText& boolean(bool v);
    JsonText& null();
    // The text so far; the writer is empty afterwards.
    std::string take();

private:
    void newline(std::size_t depth);

    std::string out_;
    std::vector<bool> has_members_;  // per open object
    int indent_;
};

}  // namespace frame
