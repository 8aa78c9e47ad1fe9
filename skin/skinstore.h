// The skin store's envelope: the enciphered, authenticated zip image behind the magic "XJQSS1", found in a PE
// executable after its last section, in the ELF section ".skinstore", or anywhere in another file; and the sealing
// step of the packer that makes it.
//
// Envelope layout after the magic, integers unsigned 32-bit big-endian: iteration count N, salt length and salt, IV
// length (1 to 12) and IV, body length L, N / 32 bytes of key material, L bytes of AES-256-GCM body, 16-byte tag.
// The key is PBKDF2 (HMAC-SHA-1, N iterations, the salt) over the key material rearranged by a fixed permutation.
//
// This is obfuscation, not secrecy: the key material travels in the envelope and the permutation in the program, so
// anyone holding the executable can decipher its skin. What the packer writes as key material is a build setting
// (XJQ_SKINSTORE_KEY_MATERIAL, hex); its length sets the iteration count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The six bytes that open the stored data.
constexpr std::string_view SKINSTORE_MAGIC = "XJQSS1";
constexpr int32_t SKINSTORE_TAG_SIZE = 16;
constexpr int32_t SKINSTORE_MAX_IV_SIZE = 12;

// The zip image held by the envelope behind the magic in the file at the path (the stretch between a PE executable's
// last section and its certificate table, which is never searched; an ELF file's ".skinstore" section; else the
// whole file); empty when the file cannot be read, holds no
// magic, or the envelope does not open.
std::vector<uint8_t> SkinStore_ReadAppended(const char *path);

// Deciphers the envelope (the bytes after the magic) and checks its tag; the plain zip image, or empty for any length
// running past the data, an IV length outside 1 to 12, no key material, no room for the tag, or a tag that fails.
std::vector<uint8_t> SkinStore_OpenEnvelope(const uint8_t *bytes, size_t length);

// The key material the packer writes by default (the build setting, decoded).
std::vector<uint8_t> SkinStore_DefaultKeyMaterial();

// Seals the zip image as the magic followed by an envelope with the key material (at least 1 byte), a fresh 16-byte
// salt and a fresh 12-byte IV; false (output empty) when the material is empty, the image too large for a 32-bit
// length or the cipher fails.
bool SkinStore_SealEnvelope(const uint8_t *image, size_t length, const std::vector<uint8_t> &keyMaterial,
                            std::vector<uint8_t> *output);
