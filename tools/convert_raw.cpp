// RAW files: nothing but samples, the components one after the other, each
// row by row from the top; one byte per sample up to 8 bits, else two, most
// significant first. The geometry comes from the encoder's -F.
#include <vector>

#include "convert.h"

namespace {

constexpr int32_t RAW_DEEPEST = 16;  // bits of the deepest samples read and written

constexpr const char *RAW_USAGE_LINES[] = {
    "\nError: invalid raw image parameters\n",
    "Please use the Format option -F:\n",
    "-F rawWidth,rawHeight,rawComp,rawBitDepth,s/u (Signed/Unsigned)\n",
    "Example: -i plarn.raw -o plarn.j2k -F 512,512,3,8,u\n",
    "Aborting\n",
};

// Every value of the geometry must be at least 1.
bool geometry_valid(const raw_params &raw) {
  return raw.width >= 1 && raw.height >= 1 && raw.numcomps >= 1 && raw.precision >= 1;
}

int32_t sample_bytes(int32_t precision) { return precision <= 8 ? 1 : 2; }

// A signed sample is sign-extended from the precision: the writer keeps only
// the low bits of a sample, and a file whose higher bits repeat the sign
// reads the same.
int32_t signed_sample(int32_t value, int32_t precision) {
  const int32_t low_bits = value & ((1 << precision) - 1);
  return low_bits & (1 << (precision - 1)) ? low_bits - (1 << precision) : low_bits;
}

void fill_samples(tkw_image *image, const std::vector<uint8_t> &bytes, const raw_params &raw) {
  const bool two_bytes = sample_bytes(raw.precision) == 2;
  const uint8_t *byte = bytes.data();
  for (int32_t k = 0; k < image->numcomps; ++k) {
    tkw_image_comp &comp = image->components[k];
    const size_t count = static_cast<size_t>(comp.width) * comp.height;
    for (size_t i = 0; i < count; ++i) {
      const int32_t value = two_bytes ? byte[0] << 8 | byte[1] : byte[0];
      byte += two_bytes ? 2 : 1;
      comp.samples[i] = raw.is_signed ? signed_sample(value, raw.precision) : value;
    }
  }
}

// ---------------------------------------------------------------- writing

// The component's samples reduced to their low bits, one or two bytes each;
// false after the message for a precision that is not written.
bool put_component(std::vector<uint8_t> &bytes, const tkw_image_comp &comp) {
  if (comp.precision < 1 || comp.precision > 32) {
    std::fprintf(stderr, "Error: invalid precision: %d\n", comp.precision);
    return false;
  }
  if (comp.precision > RAW_DEEPEST) {
    std::fprintf(stderr, "More than 16 bits per component no handled yet\n");
    return false;
  }
  if (comp.samples == nullptr) {
    std::fprintf(stderr, "Error: a component has no samples\n");
    return false;
  }
  const uint32_t mask = (uint32_t(1) << comp.precision) - 1;
  const bool two_bytes = sample_bytes(comp.precision) == 2;
  const size_t count = static_cast<size_t>(comp.width) * comp.height;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t value = static_cast<uint32_t>(comp.samples[i]) & mask;
    if (two_bytes) bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

tkw_image *rawtoimage(const char *path, tkw_encoder_params *params, const raw_params *raw) {
  if (path == nullptr || params == nullptr || raw == nullptr) return nullptr;
  if (!geometry_valid(*raw)) {
    for (const char *line : RAW_USAGE_LINES) std::fputs(line, stderr);
    return nullptr;
  }
  file_handle file = convert_open_input(path, "Failed to open %s for reading !!\nAborting\n");
  if (!file) return nullptr;
  if (raw->precision > RAW_DEEPEST) {
    std::fprintf(stderr, "Tarnwick cannot encode raw components with bit depth higher than 16 bits.\n");
    return nullptr;
  }
  const image_shape shape{raw->width, raw->height, raw->numcomps, {8 * sample_bytes(raw->precision), 1, 0}};
  if (!convert_check_size("rawtoimage", shape, *params)) return nullptr;
  const int64_t needed = convert_sample_bytes(shape);
  if (convert_bytes_left(file.get()) < needed) {
    std::fprintf(stderr, "Error reading raw file. End of file probably reached.\n");
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  if (!convert_read_bytes(file.get(), static_cast<size_t>(needed), bytes)) return nullptr;
  if (std::getc(file.get()) != EOF) std::fprintf(stderr, "Warning. End of raw file not reached... processing anyway\n");

  tkw_image *image = convert_create_image(
      *params, raw->numcomps, convert_component_params(*params, raw->width, raw->height, raw->precision, raw->is_signed),
      TKW_COLOR_SPACE_SRGB);
  if (image != nullptr) fill_samples(image, bytes, *raw);
  return image;
}

int imagetoraw(tkw_image *image, const char *path) {
  if (image == nullptr || path == nullptr) return 1;
  if (image->numcomps < 1 || image->components == nullptr ||
      static_cast<int64_t>(image->components[0].width) * image->components[0].height <= 0) {
    std::fprintf(stderr, "\nError: invalid raw image parameters\n");
    return 1;
  }
  output_file file(path, "Failed to open %s for writing !!\n");
  if (!file.is_open()) return 1;
  std::fprintf(stdout, "Raw image characteristics: %d components\n", image->numcomps);
  std::vector<uint8_t> bytes;
  for (int32_t k = 0; k < image->numcomps; ++k) {
    const tkw_image_comp &comp = image->components[k];
    std::fprintf(stdout, "Component %d characteristics: %dx%dx%d %s\n", k, comp.width, comp.height, comp.precision,
                 comp.is_signed ? "signed" : "unsigned");
    if (!put_component(bytes, comp)) return 1;
  }
  if (file.write(bytes.data(), bytes.size()) && file.commit()) return 0;
  std::fprintf(stderr, "failed to write 1 byte for %s\n", path);
  return 1;
}
