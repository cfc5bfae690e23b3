// Sensitivity values of ESD segments, one entry per packet (and, with the
// relative method, per header), in the ESD's addressing mode and value size.
#include "jpwl/jpwl_sensitivity.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "event.h"

namespace {

constexpr double LOG2_OF_E = 1.44269504088896;
constexpr double SMALLEST_TWO_BYTE_VALUE = 0.000030517578125;  // 2^-15
constexpr double LARGEST_TWO_BYTE_VALUE = 131040.0;
constexpr double LARGEST_ONE_BYTE_VALUE = 15.0 * 1152921504606846976.0;  // 15 x 2^60
// The value of header entries of the relative method: the largest of either size.
constexpr double HEADER_VALUE = LARGEST_ONE_BYTE_VALUE;

// floor(ln(v) x 1.44269504088896): one below the exponent for exact powers of two from 2 up.
int approximate_log2(double value) { return static_cast<int>(std::floor(std::log(value) * LOG2_OF_E)); }

uint16_t two_byte_code(double value) {
  if (std::isnan(value) || value < SMALLEST_TWO_BYTE_VALUE) return 0;
  if (value > LARGEST_TWO_BYTE_VALUE) return 0xFFFF;
  const int exponent = approximate_log2(value);
  const auto mantissa = static_cast<uint32_t>((std::ldexp(value, -exponent) - 1.0) * 2048.0 + 0.5);
  return static_cast<uint16_t>((static_cast<uint32_t>(exponent + 15) & 31) * 2048 + (mantissa & 0x7FF));
}

uint16_t one_byte_code(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value > LARGEST_ONE_BYTE_VALUE) return 0xFF;
  const int exponent = approximate_log2(value) / 4;
  const uint32_t mantissa = exponent >= 0 ? static_cast<uint32_t>(value / std::pow(16.0, exponent) + 0.5) : 0;
  return static_cast<uint16_t>((static_cast<uint32_t>(exponent) & 15) * 16 + (mantissa & 15));
}

// Where the entries go and how many are still to be written.
struct entry_writer {
  uint8_t *out;
  int32_t left;
  const jpwl_esd_record *esd;

  bool full() const { return left <= 0; }

  void write(uint32_t start, uint32_t end, uint16_t code) {
    if (full()) return;
    const int address_size = esd->address_size;
    if (esd->addressing != TKW_JPWL_ADDRESSING_PACKET) {
      const uint32_t mask = address_size == 2 ? 0xFFFF : 0xFFFFFFFF;
      jpwl_put_be(out, address_size, start & mask);
      jpwl_put_be(out + address_size, address_size, end & mask);
      out += 2 * address_size;
    }
    jpwl_put_be(out, esd->value_size, code);
    out += esd->value_size;
    --left;
  }
};

// The distortion figures of the tile being walked.
struct tile_distortion {
  double peak_squared;
  double nbpix;
  double tse, mse, psnr;
  double previous_mse, previous_psnr;

  double psnr_of(double mse_value) const { return 10.0 * std::log10(peak_squared / mse_value); }

  void start(const tkw_tile_info &tile) {
    nbpix = tile.nbpix;
    tse = tile.disto;
    previous_mse = tse / nbpix;
    previous_psnr = psnr_of(previous_mse);
  }

  void remove(double packet_disto) {
    tse -= packet_disto;
    mse = tse / nbpix;
    psnr = psnr_of(mse);
  }
};

double peak_squared_of(const tkw_image *image) {
  double peak = 0.0;
  for (int compno = 0; compno < image->numcomps; ++compno) {
    const tkw_image_comp &comp = image->components[compno];
    peak = std::max(peak, std::ldexp(1.0, comp.precision - (comp.is_signed ? 1 : 0)) - 1.0);
  }
  return peak * peak;
}

// The value of packet p of a tile with count packets, by the ESD's method;
// the running figures move on for the methods that compare with the last packet.
double packet_value(j2k_codec *j2k, uint8_t method, tile_distortion &d, int32_t p, int32_t count, int size) {
  double value = 0.0;
  switch (method) {
    case TKW_JPWL_SENS_RELATIVE:
      value = jpwl_pseudo_float_to_value(static_cast<uint16_t>((count - p) % 65536), size);
      break;
    case TKW_JPWL_SENS_MSE: value = d.mse; break;
    case TKW_JPWL_SENS_MSE_REDUCTION:
      value = d.previous_mse - d.mse;
      d.previous_mse = d.mse;
      break;
    case TKW_JPWL_SENS_PSNR: value = d.psnr; break;
    case TKW_JPWL_SENS_PSNR_INCREMENT:
      value = d.psnr - d.previous_psnr;
      d.previous_psnr = d.psnr;
      break;
    case TKW_JPWL_SENS_MAXERR:
      event_message(j2k->codec, TKW_EVENT_WARNING, "MAXERR sensitivity mode is not implemented\n");
      break;
    case TKW_JPWL_SENS_TSE: value = d.tse; break;
    default: event_message(j2k->codec, TKW_EVENT_WARNING, "Reserved sensitivity mode is not implemented\n"); break;
  }
  return value;
}

// The byte range of a packet in the ESD's addressing mode; packet ranges are
// not written and give zero addresses.
std::pair<uint32_t, uint32_t> packet_addresses(j2k_codec *j2k, const jpwl_esd_record *esd,
                                               const tkw_packet_info &packet) {
  if (esd->addressing != TKW_JPWL_ADDRESSING_PACKET_RANGE)
    return {static_cast<uint32_t>(packet.start_pos), static_cast<uint32_t>(packet.end_pos)};
  event_message(j2k->codec, TKW_EVENT_WARNING, "Addressing mode packet_range is not implemented\n");
  return {0, 0};
}

// The entries of one tile: its header first with the relative method, then
// one per packet.
void fill_tile(j2k_codec *j2k, entry_writer &writer, tile_distortion &d, int32_t tileno) {
  const tkw_tile_info &tile = j2k->cstr_info->tiles[tileno];
  const jpwl_esd_record *esd = writer.esd;
  const int size = esd->value_size;
  if (esd->method == TKW_JPWL_SENS_RELATIVE)
    writer.write(static_cast<uint32_t>(tile.start_pos), static_cast<uint32_t>(tile.end_header),
                 jpwl_value_to_pseudo_float(HEADER_VALUE, size));
  const int32_t count = j2k_index_tile_packet_count(j2k->cstr_info, tileno);
  d.start(tile);
  for (int32_t p = 0; p < count && !writer.full(); ++p) {
    d.remove(tile.packets[p].disto);
    const auto [start, end] = packet_addresses(j2k, esd, tile.packets[p]);
    const double value = packet_value(j2k, esd->method, d, p, count, size);
    writer.write(start, end, jpwl_value_to_pseudo_float(value, size));
  }
}

}  // namespace

uint16_t jpwl_value_to_pseudo_float(double value, int size) {
  if (size == 2) return two_byte_code(value);
  if (size == 1) return one_byte_code(value);
  return 0;
}

double jpwl_pseudo_float_to_value(uint16_t code, int size) {
  if (size == 2) return std::ldexp((code & 0x7FF) * 0.00048828125 + 1.0, ((code >> 11) & 31) - 15);
  if (size == 1) return (code & 15) * std::pow(16.0, (code >> 4) & 15);
  return 0.0;
}

int jpwl_esd_fill_values(j2k_codec *j2k, const jpwl_esd_record *esd, uint8_t *segment) {
  const tkw_codestream_info *info = j2k->cstr_info;
  if (info == nullptr || info->tiles == nullptr) return 1;
  entry_writer writer{segment + jpwl_esd_header_bytes(esd), esd->value_count, esd};
  tile_distortion d{};
  d.peak_squared = peak_squared_of(j2k->image);
  const int32_t first_tile = esd->tile >= 0 ? esd->tile : 0;
  if (esd->method == TKW_JPWL_SENS_RELATIVE && first_tile == 0)
    writer.write(static_cast<uint32_t>(info->main_header_start), static_cast<uint32_t>(info->main_header_end),
                 jpwl_value_to_pseudo_float(HEADER_VALUE, esd->value_size));
  for (int32_t tileno = first_tile; tileno < info->tw * info->th && !writer.full(); ++tileno)
    fill_tile(j2k, writer, d, tileno);
  return 1;
}
