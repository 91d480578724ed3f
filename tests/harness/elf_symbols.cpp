/*
 * Loads a whole ELF file into memory and collects from its headers the interpreter, the needed
 * libraries, the function symbols and the required versions. read_elf_dynamic_info checks the
 * magic and picks the 64-bit or the 32-bit record types, and one template then walks the segments
 * and sections for either. Each record is copied out by `at` and each name by string_at, which
 * throw when a start or a record lies outside the image, so a damaged file ends in an exception.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// The two classes of ELF file differ in the sizes and field order of their records. These two
// structs give both the same names, so that read_info is written once.
struct elf64 {
  using ehdr = Elf64_Ehdr;
  using phdr = Elf64_Phdr;
  using shdr = Elf64_Shdr;
  using sym = Elf64_Sym;
  using dyn = Elf64_Dyn;
  using verneed = Elf64_Verneed;
  using vernaux = Elf64_Vernaux;
  static unsigned char symbol_type(unsigned char info) { return ELF64_ST_TYPE(info); }
};

struct elf32 {
  using ehdr = Elf32_Ehdr;
  using phdr = Elf32_Phdr;
  using shdr = Elf32_Shdr;
  using sym = Elf32_Sym;
  using dyn = Elf32_Dyn;
  using verneed = Elf32_Verneed;
  using vernaux = Elf32_Vernaux;
  static unsigned char symbol_type(unsigned char info) { return ELF32_ST_TYPE(info); }
};

template <typename T>
T at(const std::vector<char>& image, size_t offset) {
  if (offset + sizeof(T) > image.size()) {
    throw std::runtime_error("truncated ELF file");
  }
  // Copied and not cast, since a record in the file need not be aligned for T.
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

std::string string_at(const std::vector<char>& image, size_t table, size_t offset) {
  if (table + offset >= image.size()) {
    throw std::runtime_error("string outside the ELF file");
  }
  // The string ends at its first zero byte, so only its start is given.
  return {image.data() + table + offset};
}

template <typename elf>
elf_dynamic_info read_info(const std::vector<char>& image) {
  const auto header = at<typename elf::ehdr>(image, 0);
  auto section = [&](size_t index) {
    return at<typename elf::shdr>(image, header.e_shoff + index * header.e_shentsize);
  };
  elf_dynamic_info info;
  for (size_t index = 0; index < header.e_phnum; ++index) {
    const auto segment = at<typename elf::phdr>(image, header.e_phoff + index * header.e_phentsize);
    if (segment.p_type == PT_INTERP) {
      info.interpreter = string_at(image, segment.p_offset, 0);
    }
  }
  for (size_t index = 0; index < header.e_shnum; ++index) {
    const auto table = section(index);
    // For the three kinds of section handled below, sh_link is the index of the string table their
    // names lie in. It is followed for other sections too; where it is 0 it leads to the empty
    // first section header.
    const size_t strings = section(table.sh_link).sh_offset;
    if (table.sh_type == SHT_DYNAMIC) {
      for (size_t offset = 0; offset < table.sh_size; offset += sizeof(typename elf::dyn)) {
        const auto entry = at<typename elf::dyn>(image, table.sh_offset + offset);
        if (entry.d_tag == DT_NEEDED) {
          info.needed.push_back(string_at(image, strings, entry.d_un.d_val));
        }
      }
    }
    if (table.sh_type == SHT_DYNSYM) {
      for (size_t offset = 0; offset < table.sh_size; offset += sizeof(typename elf::sym)) {
        const auto symbol = at<typename elf::sym>(image, table.sh_offset + offset);
        // Data, section and indirect-function symbols have other types and are left out of both
        // lists.
        if (elf::symbol_type(symbol.st_info) != STT_FUNC) {
          continue;
        }
        auto& list =
            symbol.st_shndx == SHN_UNDEF ? info.imported_functions : info.defined_functions;
        list.push_back(string_at(image, strings, symbol.st_name));
      }
    }
    if (table.sh_type == SHT_GNU_verneed) {
      // The steps in these records are byte distances from the record that holds them, not from
      // the section. A file record at 0x500 with vn_aux 16 has its first version at 0x510, and a
      // vna_next of 16 there leads to 0x520. The counts end the loops, not a zero step.
      size_t file = table.sh_offset;
      for (size_t files = 0; files < table.sh_info; ++files) {
        const auto need = at<typename elf::verneed>(image, file);
        size_t version = file + need.vn_aux;
        for (size_t versions = 0; versions < need.vn_cnt; ++versions) {
          const auto aux = at<typename elf::vernaux>(image, version);
          info.needed_versions.push_back(string_at(image, strings, aux.vna_name));
          version += aux.vna_next;
        }
        file += need.vn_next;
      }
    }
  }
  return info;
}

}  // namespace

elf_dynamic_info read_elf_dynamic_info(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // The size is tested first, so that the magic and the class byte read below lie inside the
  // image. A file that cannot be opened reads as empty and ends here too.
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error("not an ELF file: " + path);
  }
  return image[EI_CLASS] == ELFCLASS64 ? read_info<elf64>(image) : read_info<elf32>(image);
}
