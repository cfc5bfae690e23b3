// The stage clock the codestream coder keeps: every stage an encode or a
// decode goes through is timed, and laps add up.
#include <gtest/gtest.h>

#include "codec_harness.h"
#include "stage_clock.h"

namespace {

// The lap call returns the time it read, which lets a caller chain stages by passing the result as
// the next start. The comparisons allow equality because two readings may fall on the same clock
// tick. A null clock records nothing but still returns the time.
TEST(StageClock, LapsAddToTheirStageAndNullClocksAreIgnored) {
  // Must start zeroed, since a lap adds to what the stage already holds.
  stage_clock clock{};
  const double start = stage_clock_now();
  const double lap = stage_clock_lap(&clock, STAGE_TIER1, start);
  EXPECT_GE(lap, start);
  EXPECT_DOUBLE_EQ(clock.seconds[STAGE_TIER1], lap - start);
  EXPECT_GE(stage_clock_lap(nullptr, STAGE_TIER2, lap), lap);
}

TEST(StageClock, EncodeAndDecodeTimeEveryStageTheyRun) {
  // Three components, so that the component transform has something to work on.
  const ImagePtr image = make_image(ImageShape{300, 200, 3, 8});
  // Irreversible at a compression ratio of 20, so that rate allocation runs.
  const auto encoded = encode_image(
      image.get(),
      [](tkw_encoder_params &p) {
        p.irreversible = 1;
        p.alloc_by_rate = 1;
        p.num_layers = 1;
        p.layer_rates[0] = 20;
      },
      false);
  ASSERT_EQ(encoded->ok, 1);
  for (const coding_stage stage :
       {STAGE_COMPONENT_TRANSFORM, STAGE_WAVELET, STAGE_TIER1, STAGE_RATE_ALLOCATION, STAGE_TIER2}) {
    EXPECT_GT(encoded->stages.seconds[stage], 0.0) << "encoder stage " << stage;
  }
  // The handles are destroyed in reverse order, so the stream closes before its codec goes.
  const decompressor_handle codec(tkw_create_decompressor(TKW_CODEC_J2K));
  tkw_decoder_params params;
  tkw_set_default_decoder_parameters(&params);
  tkw_setup_decoder(codec.get(), &params);
  std::vector<uint8_t> bytes = encoded->bytes;
  const stream_handle stream(tkw_open_stream(codec.get(), bytes.data(), static_cast<int32_t>(bytes.size())));
  const ImagePtr decoded(tkw_decode(codec.get(), stream.get()));
  ASSERT_NE(decoded, nullptr);
  for (const coding_stage stage : {STAGE_TIER2, STAGE_TIER1, STAGE_WAVELET, STAGE_COMPONENT_TRANSFORM}) {
    EXPECT_GT(codec->j2k->clock.seconds[stage], 0.0) << "decoder stage " << stage;
  }
  // Exactly zero: decoding has no rate allocation, so no lap is added to it.
  EXPECT_EQ(codec->j2k->clock.seconds[STAGE_RATE_ALLOCATION], 0.0);
}

}  // namespace
