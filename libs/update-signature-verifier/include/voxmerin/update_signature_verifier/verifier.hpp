#pragma once

// Installer signature verification: is this file the one the update publisher
// signed? The key and the signature are standard base64 of minisign's text
// forms; only prehashed signatures (Ed25519 over the file's BLAKE2b-512
// digest) are accepted, and the signature's trusted comment must be exactly
// "timestamp:<digits>\tfile:<expected file name>".
//
//   auto key = decode_updater_public_key(key_text);            // at start-up
//   auto id = check_signature_file_identity(sig_text, name);   // release check
//   auto ok = verify_update_file(fd, sig_text, key_text, name); // whole file
//
// Every operation answers nothing or an English error text; nothing is logged
// and no state is kept. The file is streamed through one 64 KiB buffer.

#include <cstddef>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

inline constexpr std::size_t kSignatureReadBuffer = 65'536;

// Reads `fd` from its current position to its end and verifies it. The
// caller opens and closes the file.
Result<void, std::string> verify_update_file(int fd, std::string_view signature_text, std::string_view public_key_text,
                                             std::string_view expected_file_name);

// Accepts a public key text that decodes to a minisign public key.
Result<void, std::string> decode_updater_public_key(std::string_view public_key_text);

// Decodes the signature and checks its trusted comment names the file.
Result<void, std::string> check_signature_file_identity(std::string_view signature_text,
                                                        std::string_view expected_file_name);

}  // namespace voxmerin
