// Reads what the dynamic loader needs of an ELF file: its interpreter, its
// dynamic section, its dynamic symbols and the symbol versions it requires.
#pragma once

#include <string>
#include <vector>

struct elf_dynamic_info {
  std::string interpreter;                      // PT_INTERP, empty without one
  std::vector<std::string> needed;              // DT_NEEDED entries
  std::vector<std::string> imported_functions;  // undefined function symbols
  std::vector<std::string> defined_functions;   // exported function symbols
  std::vector<std::string> needed_versions;     // SHT_GNU_verneed, e.g. GLIBC_2.34
};

elf_dynamic_info read_elf_dynamic_info(const std::string& path);
