// Reads the dynamic section and dynamic symbols of an ELF file.
#pragma once

#include <string>
#include <vector>

struct elf_dynamic_info {
  std::vector<std::string> needed;              // DT_NEEDED entries
  std::vector<std::string> imported_functions;  // undefined function symbols
  std::vector<std::string> defined_functions;   // exported function symbols
};

elf_dynamic_info read_elf_dynamic_info(const std::string& path);
