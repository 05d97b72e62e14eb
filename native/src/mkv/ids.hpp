// The Matroska element IDs the reader acts on, written as the Matroska
// format writes them (length-marker bits kept).
#pragma once

#include <cstdint>

namespace mkv::id {

// open_mkv requires the file's first element to carry this ID and skips its body.
constexpr std::uint32_t kEbml = 0x1A45DFA3;
// This is the only top-level element open_mkv enters; the frame source also steps into it instead
// of skipping it.
constexpr std::uint32_t kSegment = 0x18538067;

// Its Seek entries give a SeekPosition counted from the start of the Segment body; only an entry
// whose SeekId is kCues is used.
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;

// Read only for TimecodeScale and Duration.
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;

constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kLanguage = 0x22B59C;
constexpr std::uint32_t kName = 0x536E;
constexpr std::uint32_t kDefaultDuration = 0x23E383;
constexpr std::uint32_t kFlagDefault = 0x88;
constexpr std::uint32_t kFlagForced = 0x55AA;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelWidth = 0xB0;
constexpr std::uint32_t kPixelHeight = 0xBA;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kContentEncodings = 0x6D80;
constexpr std::uint32_t kContentEncoding = 0x6240;
constexpr std::uint32_t kContentCompression = 0x5034;
constexpr std::uint32_t kContentCompAlgo = 0x4254;
constexpr std::uint32_t kContentCompSettings = 0x4255;

// read_cues returns an empty list when the element at the cues position carries a different ID.
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueTrack = 0xF7;
constexpr std::uint32_t kCueClusterPosition = 0xF1;

// Ends the header scan in open_mkv; the frame source steps into it to reach its blocks.
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecode = 0xE7;
// These are the two block forms the frame source reads whole; other Cluster children are skipped.
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kBlockDuration = 0x9B;
constexpr std::uint32_t kReferenceBlock = 0xFB;

}  // namespace mkv::id
