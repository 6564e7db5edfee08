// tests/support/filling_disk.h
//
// A stream buffer that stands for a file on a disk that fills up and is cleaned up again, for the
// tests of what writes to standard output and standard error. Header only.
#pragma once

#include <algorithm>
#include <sstream>

namespace vexlo_test {

// Keeps what it is given, as a std::stringbuf. While `room` is 0 or more, it takes only that many
// more bytes: a write that does not fit is cut there, and later ones take nothing, as write(2) on
// a full disk. `room` -1: any write fits.
class FillingDisk : public std::stringbuf {
public:
  std::streamsize room = -1;

protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    const std::streamsize taken = room < 0 ? size : std::min(size, room);
    if (room >= 0) {
      room -= taken;
    }
    return std::stringbuf::xsputn(text, taken);
  }
  int_type overflow(int_type c) override {
    if (room == 0) {
      return traits_type::eof();
    }
    if (room > 0) {
      --room;
    }
    return std::stringbuf::overflow(c);
  }
};

}  // namespace vexlo_test
