// A program image read whole from disk, with checked access to its ELF64
// header, program headers and symbols.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfImage {
  std::string path;
  std::vector<std::uint8_t> bytes;
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> segments;

  // Empty when the file cannot be read or its header and program headers do
  // not fit in it.
  static std::optional<ElfImage> load(const std::string& path);

  // The value of a defined symbol from .symtab (absent in stripped images).
  std::optional<std::uint64_t> symbol(const std::string& name) const;

  // The file bytes of a segment; empty when they lie outside the file.
  std::vector<std::uint8_t> contents(const Elf64_Phdr& segment) const;
};
