// The token API walk the transport and token-answer targets run: the calls
// an application or the manager makes against a token, grouped in
// scenarios. Each scenario connects to the first token listed and reads what
// the token holds; every call goes on whatever the earlier ones returned, so
// the decoders see whatever answers the input gives.
//
// The objects the walk opens are made by prepare_token_content() (the seed
// recorder runs it on a real virtual token before recording).
#pragma once

namespace rxfuzz {

constexpr int k_walk_scenarios = 6;

// The token's application, containers and files.
constexpr const char* k_walk_app = "FUZZAPP";
constexpr const char* k_walk_sm2 = "SM2C";
constexpr const char* k_walk_rsa = "RSAC";
constexpr const char* k_walk_file = "data.bin";
constexpr const char* k_walk_user_pin = "user-pin-1";
constexpr const char* k_walk_admin_pin = "admin-pin-1";

// Runs scenario `n` modulo k_walk_scenarios:
//   0 device: list, connect, device information, state, OEM data, random,
//     device type, format status, capacity, hardware serial, and the raw
//     vendor answers (button, template, broadcast name)
//   1 applications and containers: lists, PIN information, container types
//   2 keys and certificates: public keys, certificates, SM2 and RSA signing,
//     SM2 session-key export (a cipher record)
//   3 files: list, attributes, reading
//   4 fingerprints: finger maps, counts and descriptors
//   5 PKCS#11: slots, token information, login and every object the module
//     builds from the token (containers, certificates, data-object files)
void run_walk(int n);

// Creates the application, containers (with key pairs and a certificate)
// and the files the walk reads (one through the PKCS#11 module). False
// when a step failed.
bool prepare_token_content(const unsigned char* cert, unsigned long cert_len);

}  // namespace rxfuzz
