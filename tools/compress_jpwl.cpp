/*
 * Turns the text of a -W argument into error-protection settings of the encoder parameters.
 * enc_parse_jpwl_option cuts the text at commas and hands each non-empty token to read_token,
 * which picks a reader by the first character. A reader either stores a setting directly or
 * appends a spec to parallel lists through add_spec, at a position kept in the caller's counters,
 * so that several -W options continue the same lists. Tokens take effect from left to right, so a
 * later one can replace an earlier setting. A refused token ends the parse: the false of refuse or
 * refuse_token travels up unchanged.
 */
#include "compress_jpwl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "index_writer.h"
#include "opt_parser.h"

namespace {

// The constant false lets a reader print its message and give up in one return statement. The
// format must hold exactly one %d.
bool refuse(const char *format, int32_t value) {
  std::fprintf(stderr, format, value);
  return false;
}

bool refuse_token(const char *format, const char *token) {
  std::fprintf(stderr, format, token);
  return false;
}

// The RS methods form a range with both ends included; the other methods are single values.
bool is_protection_method(int32_t m) {
  return m == TKW_JPWL_PROT_NONE || m == TKW_JPWL_PROT_PREDEFINED || m == TKW_JPWL_PROT_CRC16 ||
         m == TKW_JPWL_PROT_CRC32 || (m >= TKW_JPWL_PROT_RS_MIN && m <= TKW_JPWL_PROT_RS_MAX);
}

bool is_sensitivity_method(int32_t m) { return m >= TKW_JPWL_SENS_NONE && m <= TKW_JPWL_SENS_RESERVED; }

// Stores a spec in the next free entry of its lists; a full list drops it.
void add_spec(int32_t &count, std::initializer_list<std::pair<int32_t *, int32_t>> fields) {
  // The token that brought a dropped spec still counts as accepted, and no message is printed.
  if (count >= TKW_JPWL_MAX_SPECS) return;
  // Every list is written at the same index before the count moves on, so entry i of the parallel
  // lists describes one spec.
  for (const auto &[list, value] : fields) list[count] = value;
  ++count;
}

struct jpwl_parse {
  tkw_encoder_params *params;
  enc_jpwl_counters *counters;
};

// h=m, h<t>=m, h<t>, h: the main header's or tile-part headers' EPB method.
bool read_header_token(jpwl_parse &w, const char *token) {
  tkw_encoder_params *p = w.params;
  int32_t v[2];
  int32_t tile_part = 0, method = TKW_JPWL_PROT_PREDEFINED;
  if (opt_scan_numbers(token, "h=%d", v).count == 1) {
    if (!is_protection_method(v[0])) return refuse("ERROR -> invalid main header protection method h = %d\n", v[0]);
    p->jpwl_mh_protection = v[0];
    return true;
  }
  // The form with a method is tried before the bare "h%d", which would also find its number in
  // "h2=m" and lose the method.
  if (opt_scan_numbers(token, "h%d=%d", v).count == 2) {
    if (!is_protection_method(v[1]))
      return refuse("ERROR -> invalid tile part header protection method h = %d\n", v[1]);
    tile_part = v[0];
    method = v[1];
  } else if (opt_scan_numbers(token, "h%d", v).count == 1) {
    tile_part = v[0];
  } else if (std::strcmp(token, "h") == 0) {
    p->jpwl_mh_protection = TKW_JPWL_PROT_PREDEFINED;
    return true;
  } else {
    return refuse_token("ERROR -> invalid protection method selection = %s\n", token);
  }
  if (tile_part < 0) return refuse("ERROR -> invalid tile part number on protection method t = %d\n", tile_part);
  // The token "h2" arrives here as tile part 2 with the predefined method, "h2=m" as tile part 2
  // with method m.
  add_spec(w.counters->enc_jpwl_tph_count, {{p->jpwl_tph_tiles, tile_part}, {p->jpwl_tph_protection, method}});
  return true;
}

// The packet lists' entry 0, written by the default forms without counting it.
void set_default_packet_spec(tkw_encoder_params *p, int32_t method) {
  // With the count still 0, the next counted spec is stored in this same entry.
  p->jpwl_packet_tiles[0] = 0;
  p->jpwl_packet_first[0] = 0;
  p->jpwl_packet_protection[0] = method;
}

// p=m, p<t>=m, p<t>:<q>=m, p<t>:<q>, p<t>, p: packet-range EPB methods.
bool read_packet_token(jpwl_parse &w, const char *token) {
  tkw_encoder_params *p = w.params;
  int32_t v[3];
  int32_t tile_part = 0, packet = 0, method = TKW_JPWL_PROT_PREDEFINED;
  if (opt_scan_numbers(token, "p=%d", v).count == 1) {
    if (!is_protection_method(v[0])) return refuse("ERROR -> invalid default packet protection method p = %d\n", v[0]);
    set_default_packet_spec(p, v[0]);
    return true;
  }
  // As with h, the forms that name a method come before their shorter counterparts. "p2:5" passes
  // the first two patterns and gives tile part 2, packet 5 and the predefined method.
  if (opt_scan_numbers(token, "p%d=%d", v).count == 2) {
    tile_part = v[0];
    method = v[1];
  } else if (opt_scan_numbers(token, "p%d:%d=%d", v).count == 3) {
    tile_part = v[0];
    packet = v[1];
    method = v[2];
  } else if (opt_scan_numbers(token, "p%d:%d", v).count == 2) {
    tile_part = v[0];
    packet = v[1];
  } else if (opt_scan_numbers(token, "p%d", v).count == 1) {
    tile_part = v[0];
  } else if (std::strcmp(token, "p") == 0) {
    set_default_packet_spec(p, TKW_JPWL_PROT_PREDEFINED);
    return true;
  } else {
    return refuse_token("ERROR -> invalid protection method selection = %s\n", token);
  }
  // One check serves all the numbered forms; those without a method carry the predefined one,
  // which passes.
  if (!is_protection_method(method)) return refuse("ERROR -> invalid packet protection method p = %d\n", method);
  if (tile_part < 0) return refuse("ERROR -> invalid tile part number on protection method p = %d\n", tile_part);
  if (packet < 0) return refuse("ERROR -> invalid packet number on protection method p = %d\n", packet);
  add_spec(w.counters->enc_jpwl_packet_count,
           {{p->jpwl_packet_tiles, tile_part}, {p->jpwl_packet_first, packet}, {p->jpwl_packet_protection, method}});
  return true;
}

// s=m, s<t>=m, s<t>, s: ESD sensitivity methods; every one asks for 2-byte values.
bool read_sensitivity_token(jpwl_parse &w, const char *token) {
  tkw_encoder_params *p = w.params;
  int32_t v[2];
  if (opt_scan_numbers(token, "s=%d", v).count == 1) {
    if (!is_sensitivity_method(v[0])) return refuse("ERROR -> invalid main header sensitivity method s = %d\n", v[0]);
    p->jpwl_mh_sens_method = v[0];
  } else if (opt_scan_numbers(token, "s%d", v).count == 1) {
    // The first scan stops counting after the tile part, so a second one tells "s2=m" from "s2",
    // which gets the relative method.
    const bool with_method = opt_scan_numbers(token, "s%d=%d", v).count == 2;
    if (!with_method) v[1] = TKW_JPWL_SENS_RELATIVE;
    if (!is_sensitivity_method(v[1]))
      return refuse("ERROR -> invalid tile part header sensitivity method s = %d\n", v[1]);
    if (v[0] < 0) return refuse("ERROR -> invalid tile part number on sensitivity method t = %d\n", v[0]);
    add_spec(w.counters->enc_jpwl_sens_count, {{p->jpwl_tph_sens_tiles, v[0]}, {p->jpwl_tph_sens_methods, v[1]}});
  } else if (std::strcmp(token, "s") == 0) {
    p->jpwl_mh_sens_method = TKW_JPWL_SENS_RELATIVE;
  } else {
    return refuse_token("ERROR -> invalid sensitivity method selection = %s\n", token);
  }
  // An earlier z token is overwritten here, while a later one wins: "z=1,s" ends with size 2,
  // "s,z=1" with size 1.
  p->jpwl_sens_size = 2;
  return true;
}

// The single-valued tokens: "<letter>=%d" within its values, or the bare letter.
struct single_value_token {
  char letter;
  // Stored without a call to valid, so it must itself be an allowed value.
  int32_t bare_value;
  bool (*valid)(int32_t);
  int32_t tkw_encoder_params::*field;
  const char *value_refusal;
  const char *token_refusal;
};

// A row for h, p or s would never be reached, because the switch in read_token takes these letters
// first.
constexpr single_value_token single_value_tokens[] = {
    {'a', 0, [](int32_t v) { return v == 0 || v == 2 || v == 4; }, &tkw_encoder_params::jpwl_sens_addr_size,
     "ERROR -> invalid addressing size a = %d\n", "ERROR -> invalid addressing selection = %s\n"},
    {'z', 1, [](int32_t v) { return v >= 0 && v <= 2; }, &tkw_encoder_params::jpwl_sens_size,
     "ERROR -> invalid sensitivity size z = %d\n", "ERROR -> invalid size selection = %s\n"},
    {'g', 0, [](int32_t v) { return v >= 0 && v <= 3; }, &tkw_encoder_params::jpwl_sens_range,
     "ERROR -> invalid sensitivity range method g = %d\n", "ERROR -> invalid range selection = %s\n"},
};

bool read_single_value_token(jpwl_parse &w, const single_value_token &kind, const char *token) {
  // For the letter z this builds "z=%d".
  const char pattern[] = {kind.letter, '=', '%', 'd', '\0'};
  int32_t value = kind.bare_value;
  if (opt_scan_numbers(token, pattern, &value).count == 1) {
    if (!kind.valid(value)) return refuse(kind.value_refusal, value);
  } else if (token[1] != '\0') {
    // Only the letter alone may lack a number: "z" stores 1, while "zx" is refused.
    return refuse_token(kind.token_refusal, token);
  }
  w.params->*kind.field = value;
  return true;
}

// One token by its first character; a character without meaning is ignored.
bool read_token(jpwl_parse &w, const char *token) {
  switch (token[0]) {
    case 'h': return read_header_token(w, token);
    case 'p': return read_packet_token(w, token);
    case 's': return read_sensitivity_token(w, token);
    default: break;
  }
  for (const single_value_token &kind : single_value_tokens) {
    if (kind.letter == token[0]) return read_single_value_token(w, kind, token);
  }
  return true;
}

}  // namespace

bool enc_parse_jpwl_option(const char *arg, tkw_encoder_params *params, enc_jpwl_counters *counters,
                           char *index_file_name) {
  // The name is set before any token is read, so it stays set even when a token is refused
  // afterwards.
  if (index_file_name[0] == '\0') std::snprintf(index_file_name, TKW_PATH_LEN, "%s", JPWL_PRIVATE_INDEX_NAME);
  jpwl_parse w{params, counters};
  const std::string text(arg);
  // The end of the text acts as a last comma. For "h,p" start goes 0, 2, 4 and the loop ends; for
  // "h," the last token is empty and is skipped, as it is between two commas.
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string token = text.substr(start, comma - start);
    // Settings stored by the tokens before the refused one remain in params.
    if (!token.empty() && !read_token(w, token.c_str())) return false;
    start = comma + 1;
  }
  std::printf("Info: JPWL capabilities enabled\n");
  params->jpwl_on = 1;
  return true;
}
