// ELF executables: whether a file is one, and where its named sections (the data store, the skin store, the version
// document) lie. Reads only; every offset and size is checked against the file before use.
#pragma once

#include "core/file.h"

#include <cstdint>
#include <string>

struct CertStoreInterface;

// The end of a signed file: a detached PKCS#7 SignedData, a 12-byte trailer whose last four bytes are its
// big-endian length, then this marker.
constexpr const char *ELFFILE_SIGNATURE_MARKER = "~Module signature appended~\n";

// True when the file at the path (not a folder) starts with a 32- or 64-bit ELF header; false when unreadable.
bool ElfFile_IsElf(const char *path);

// Finds the first section whose name equals `name` without regard to ASCII case in the open file; false (offset
// and size 0) when the file is no ELF file, a table is out of the file's bounds or no section has the name.
bool ElfFile_FindSection(File *file, const char *name, uint64_t *offset, uint64_t *size);

// The ".datastore" section when it exists with a non-zero size; false (both 0) otherwise.
bool ElfFile_FindDataStore(File *file, uint64_t *offset, uint64_t *size);

// The ".skinstore" section when it exists with a non-zero size; false (both 0) otherwise.
bool ElfFile_FindSkinStore(File *file, uint64_t *offset, uint64_t *size);

// The bytes of the named section of the ELF file at the path, at most `limit` of them; false when the file cannot be
// read, holds no such section, the section is empty or larger than the limit.
bool ElfFile_ReadSection(const char *path, const char *name, uint64_t limit, std::string *content);

// The build's version document: the bytes of the ".version.json" section (at most 1 MiB) without the NUL padding
// objcopy may add; false when the file is no ELF file or has no such section.
bool ElfFile_ReadVersionJson(const char *path, std::string *json);

// True when the file at the path is an ELF file that ends with a PKCS#7 signature trailer whose length fits the file.
bool ElfFile_HasSignature(const char *path);

// The bytes a signature covers: the file before its signature (the whole file when unsigned) without the contents of
// the ".datastore" section, so a data store written in place after signing keeps the signature valid; false when
// the file is unreadable or no ELF file.
bool ElfFile_ReadSignedContent(const char *path, std::string *content);

// Verifies the appended signature over the signed content against the store (signer and issuers found among the
// certificates it embeds); false for an unsigned or unreadable file, a malformed signature, an untrusted signer or
// content that does not match.
bool ElfFile_VerifySignature(CertStoreInterface *store, const char *path);
