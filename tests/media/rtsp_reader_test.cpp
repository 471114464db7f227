// The camera's own RTSP reader against what a camera or anything posing as
// one may send: RTP payloads put together into frames or reported damaged,
// interleaved units and message heads framed or refused, session
// descriptions and URLs read. Well-formed streams are proven end to end by
// the camera tests against a real RTSP server; these are the hostile cases.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decode_times.h"
#include "rtp_depacketizer.h"
#include "media_fixtures.h"
#include "rtsp_client.h"

namespace {

using namespace ingest;
using Bytes = std::vector<uint8_t>;

Bytes Rtp(uint16_t sequence, uint32_t timestamp, bool marker, const Bytes& payload, uint8_t type = 96,
          uint8_t source = 1)
{
    Bytes packet = {0x80,
                    static_cast<uint8_t>((marker ? 0x80 : 0) | type),
                    static_cast<uint8_t>(sequence >> 8),
                    static_cast<uint8_t>(sequence),
                    static_cast<uint8_t>(timestamp >> 24),
                    static_cast<uint8_t>(timestamp >> 16),
                    static_cast<uint8_t>(timestamp >> 8),
                    static_cast<uint8_t>(timestamp),
                    0,
                    0,
                    0,
                    source};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

struct Frame {
    Frame(Bytes data, bool key, bool damaged, bool discontinuity = false)
        : data(std::move(data)), key(key), damaged(damaged), discontinuity(discontinuity)
    {}
    Bytes data; // compared when not damaged
    bool key;
    bool damaged;
    bool discontinuity;
};

struct DepacketizerRow {
    const char* story;
    bool hevc;
    std::vector<Bytes> packets;
    std::vector<Frame> frames;
};

const Bytes kIdr = {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC};

const DepacketizerRow kDepacketizerRows[] = {
    {"single unit, marker ends the frame", false, {Rtp(1, 100, true, {0x65, 0xAA, 0xBB, 0xCC})}, {{kIdr, true, false}}},
    {"STAP-A parameter sets and an FU-A picture in three fragments",
     false,
     {Rtp(1, 100, false, {0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}), Rtp(2, 100, false, {0x7C, 0x85, 0xAA}),
      Rtp(3, 100, false, {0x7C, 0x05, 0xBB}), Rtp(4, 100, true, {0x7C, 0x45, 0xCC})},
     {{{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}, true, false}}},
    {"an SEI recovery point after another message makes a key frame of a non-IDR picture",
     false,
     {Rtp(1, 100, true, {0x18, 0, 6, 0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0, 2, 0x41, 0x01})},
     {{{0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0, 0, 0, 1, 0x41, 0x01}, true, false}}},
    {"an SEI whose message size runs past it makes no key frame",
     false,
     {Rtp(1, 100, true, {0x18, 0, 4, 0x06, 0x05, 0x09, 0xAA, 0, 2, 0x41, 0x01})},
     {{{0, 0, 0, 1, 0x06, 0x05, 0x09, 0xAA, 0, 0, 0, 1, 0x41, 0x01}, false, false}}},
    {"a new timestamp ends a frame whose marker never came",
     false,
     {Rtp(1, 100, false, {0x41, 0x01}), Rtp(2, 200, true, {0x41, 0x02})},
     {{{0, 0, 0, 1, 0x41, 0x01}, false, false}, {{0, 0, 0, 1, 0x41, 0x02}, false, false}}},
    {"fragments out of order: the middle before the first",
     false,
     {Rtp(2, 100, false, {0x7C, 0x05, 0xBB}), Rtp(3, 100, true, {0x7C, 0x45, 0xCC})},
     {{{}, false, true}}},
    {"a fragmented unit whose end is lost, then the next frame whole",
     false,
     {Rtp(1, 100, false, {0x7C, 0x85, 0xAA}), Rtp(2, 200, true, {0x65, 0xAA, 0xBB, 0xCC})},
     {{{}, true, true}, {kIdr, true, false}}},
    {"a sequence gap inside a frame damages it; the next is whole",
     false,
     {Rtp(1, 100, false, {0x41, 0x01}), Rtp(3, 100, true, {0x41, 0x02}), Rtp(4, 200, true, {0x65, 0xAA, 0xBB, 0xCC})},
     {{{}, false, true}, {kIdr, true, false}}},
    {"a late or doubled packet is left out",
     false,
     {Rtp(5, 100, true, {0x65, 0xAA, 0xBB, 0xCC}), Rtp(5, 100, true, {0x41, 0x09}), Rtp(3, 100, true, {0x41, 0x09})},
     {{kIdr, true, false}}},
    {"an aggregated unit longer than its packet, cut off by the next timestamp",
     false,
     {Rtp(1, 100, true, {0x18, 0, 9, 0x67, 0x42}), Rtp(2, 200, true, {0x41, 0x01})},
     {{{}, false, true}, {{0, 0, 0, 1, 0x41, 0x01}, false, false}}},
    {"a marker on parameter sets alone does not cut them off their picture",
     false,
     {Rtp(1, 100, true, {0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}), Rtp(2, 100, true, {0x65, 0xAA, 0xBB, 0xCC})},
     {{{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}, true, false}}},
    {"headers and padding past the packet's end, another payload type: ignored",
     false,
     {{0x80, 0x60, 0, 1},
      Bytes{0x8F, 0xE0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1, 0x65},
      Bytes{0x90, 0xE0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0x65},
      Bytes{0xA0, 0xE0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1, 0x65, 0x40},
      Rtp(1, 100, true, {0x65, 0x01}, 97),
      Rtp(2, 100, true, {0x65, 0xAA, 0xBB, 0xCC})},
     {{kIdr, true, false}}},
    {"a frame over the size cap",
     false,
     {Rtp(1, 100, false, Bytes(40, 0x41)), Rtp(2, 100, true, Bytes(40, 0x41))},
     {{{}, false, true}}},
    {"a new synchronization source cuts the frame off and starts the sequence numbers afresh",
     false,
     {Rtp(10, 100, false, {0x41, 0x01}), Rtp(3, 9000, true, {0x65, 0xAA, 0xBB, 0xCC}, 96, 2)},
     {{{}, false, true}, {kIdr, true, false, true}}},
    {"H.265: aggregated parameter sets and a fragmented IRAP picture",
     true,
     {Rtp(1, 100, false, {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0C, 0, 3, 0x42, 0x01, 0x0D}),
      Rtp(2, 100, false, {0x62, 0x01, 0x93, 0xAA}), Rtp(3, 100, true, {0x62, 0x01, 0x53, 0xBB})},
     {{{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x0D, 0, 0, 0, 1, 0x26, 0x01, 0xAA, 0xBB}, true, false}}},
    {"H.265: a marker on an aggregation of parameter sets alone does not end the frame",
     true,
     {Rtp(1, 100, true, {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0C}), Rtp(2, 100, true, {0x26, 0x01, 0xAA})},
     {{{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x26, 0x01, 0xAA}, true, false}}},
    {"H.265: a fragment without its first", true, {Rtp(1, 100, true, {0x62, 0x01, 0x53, 0xBB})}, {{{}, false, true}}},
};

TEST(RtpDepacketizer, PutsFramesTogetherOrReportsThemDamaged)
{
    for (const DepacketizerRow& row : kDepacketizerRows) {
        SCOPED_TRACE(row.story);
        std::vector<RtpFrame> frames;
        RtpDepacketizer depacketizer(
            row.hevc, 96, [&](RtpFrame& frame) { frames.push_back(frame); }, 64);
        for (const Bytes& packet : row.packets)
            depacketizer.Push(packet.data(), packet.size());
        ASSERT_EQ(frames.size(), row.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].damaged, row.frames[i].damaged) << "frame " << i;
            EXPECT_EQ(frames[i].discontinuity, row.frames[i].discontinuity) << "frame " << i;
            if (!row.frames[i].damaged) {
                EXPECT_EQ(frames[i].data, row.frames[i].data) << "frame " << i;
                EXPECT_EQ(frames[i].keyFrame, row.frames[i].key) << "frame " << i;
            }
        }
    }
}

struct FramingRow {
    const char* story;
    std::string bytes;
    Framing kind;
    size_t size;
    bool bad;
};

const FramingRow kFramingRows[] = {
    {"an interleaved header alone", std::string("$\0\0\x10", 4), Framing::Partial, 0, false},
    {"an interleaved unit whole", std::string("$\1\0\2ab$", 7), Framing::Interleaved, 6, false},
    {"bytes that start no unit, up to the next '$'", std::string("\0\x7f$\0", 4), Framing::Garbage, 2, false},
    {"an answer whose body is still coming", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nv=0", Framing::Partial, 0,
     false},
    {"an answer with a body past its cap", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", Framing::Message,
     0, true},
    {"an answer with a length that is no number", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", Framing::Message, 0,
     true},
    {"a status line without a status", "RTSP/1.0 OK\r\n\r\n", Framing::Message, 0, true},
    {"a head that never ends", "RTSP/1.0 200 OK\r\nX: " + std::string(kMaxHeadBytes, 'x'), Framing::Message, 0, true},
    {"a request from the server, lines ended by LF alone", "GET_PARAMETER * RTSP/1.0\nCSeq: 1\n\n", Framing::Message,
     34, false},
};

TEST(RtspFraming, FramesWhatTheConnectionBringsAndRefusesWhatIsOverItsCaps)
{
    for (const FramingRow& row : kFramingRows) {
        SCOPED_TRACE(row.story);
        const Framed framed = FrameAt(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size());
        EXPECT_EQ(framed.kind, row.kind);
        EXPECT_EQ(framed.bad, row.bad);
        EXPECT_TRUE(!row.size || framed.size == row.size) << framed.size;
    }
}

struct SdpRow {
    const char* story;
    std::string sdp;
    bool found;
    bool hevc;
    std::string control;
    Bytes sets;
};

const std::string kBase = "rtsp://cam/live/";

const SdpRow kSdpRows[] = {
    {"H.264 behind an audio track, relative control, parameter sets",
     "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=control:audio\r\nm=video 0 RTP/AVP 96\r\n"
     "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IA,aM4=\r\n"
     "a=control:track1\r\n",
     true, false, kBase + "track1", Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xCE}},
    {"H.265 with its three parameter set lists and an absolute control",
     "m=video 0 RTP/AVP 98\na=rtpmap:98 H265/90000\na=fmtp:98 sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=\n"
     "a=control:rtsp://other/v\n",
     true, true, "rtsp://other/v", Bytes{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01}},
    {"a second video track is not looked at once one is found; no control: the aggregate",
     "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=video 0 RTP/AVP 97\na=rtpmap:97 H265/90000\n",
     true,
     false,
     kBase,
     {}},
    {"garbage parameter sets are left out",
     "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 "
     "sprop-parameter-sets=!!!!,\n",
     true,
     false,
     kBase,
     {}},
    {"format parameters of another payload type first",
     "m=video 0 RTP/AVP 97 96\na=rtpmap:96 H264/90000\na=fmtp:97 sprop-parameter-sets=aM4=\n"
     "a=fmtp:96 sprop-parameter-sets=Z0IA\n",
     true, false, kBase, Bytes{0, 0, 0, 1, 0x67, 0x42, 0}},
    {"a session control with a query, and a relative track control: the query is left out",
     "a=control:rtsp://cam/live?ch=1\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:track1\n",
     true,
     false,
     "rtsp://cam/live/track1",
     {}},
    {"an absolute path control replaces the path",
     "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:/other/track1\n",
     true,
     false,
     "rtsp://cam/other/track1",
     {}},
    {"only audio", "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", false, false, "", {}},
    {"video of another codec", "m=video 0 RTP/AVP 26\na=rtpmap:96 JPEG/90000\n", false, false, "", {}},
    {"a map for a payload type the media does not list",
     "m=video 0 RTP/AVP 97\na=rtpmap:96 H264/90000\n",
     false,
     false,
     "",
     {}},
    {"a clock rate that is no number", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/9x\n", false, false, "", {}},
};

TEST(SessionDescription, FindsTheVideoTrackAndRefusesWhatItCannotRead)
{
    for (const SdpRow& row : kSdpRows) {
        SCOPED_TRACE(row.story);
        SdpVideo video;
        ASSERT_EQ(ParseSdpVideo(row.sdp, kBase, video), row.found);
        if (!row.found)
            continue;
        EXPECT_EQ(video.hevc, row.hevc);
        EXPECT_EQ(video.clockRate, 90000u);
        EXPECT_EQ(video.control, row.control);
        EXPECT_EQ(video.parameterSets, row.sets);
    }
}

struct DecodeTimesRow {
    const char* story;
    int depth; // assumed at the key frame that starts the rows, 10 ticks a frame
    std::vector<int64_t> pts, dts;
    int depthAfter;
};

const DecodeTimesRow kDecodeTimesRows[] = {
    {"one B-frame between, the depth known", 1, {0, 20, 10, 40, 30}, {-10, 0, 10, 20, 30}, 1},
    {"B-frames the depth did not expect: it grows, and decode times still increase",
     0,
     {0, 20, 10, 40, 30, 60, 50},
     {0, 20, 21, 22, 30, 40, 50},
     1},
    {"a presentation time twice", 0, {0, 0, 10}, {0, 1, 10}, 0},
};

TEST(DecodeTimes, FollowThePresentationTimesAndAlwaysIncrease)
{
    for (const DecodeTimesRow& row : kDecodeTimesRows) {
        SCOPED_TRACE(row.story);
        DecodeTimes times;
        times.AtLeast(row.depth);
        times.Restart(row.pts.front(), 10);
        std::vector<int64_t> dts;
        for (int64_t pts : row.pts)
            dts.push_back(times.Next(pts));
        EXPECT_EQ(dts, row.dts);
        EXPECT_EQ(times.depth(), row.depthAfter);
    }
}

struct ReorderRow {
    const char* story;
    bool hevc;
    Bytes sets;
    int depth;
};

const ReorderRow kReorderRows[] = {
    {"H.264: the VUI states two, behind HRD parameters and emulation prevention", false,
     Bytes{0,    0,    0,    1,    0x67, 0x4D, 0x00, 0x1E, 0xF2, 0x82, 0x83, 0xF7, 0xFE, 0x00,
           0x02, 0x00, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x5C, 0x00,
           0x01, 0xF4, 0x80, 0x1F, 0x45, 0x7B, 0xDF, 0x03, 0xC2, 0x21, 0x16, 0x58},
     2},
    {"H.264 High: three, behind scaling lists", false,
     Bytes{0,    0,    0,    1,    0x67, 0x64, 0x00, 0x1E, 0xAD, 0xAF, 0xFF, 0xE0, 0x39, 0x41, 0x41,
           0xFB, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03,
           0x03, 0x2E, 0x00, 0x00, 0xFA, 0x40, 0x0F, 0xA2, 0xBD, 0xEF, 0x81, 0xE1, 0x10, 0x89, 0x0B},
     3},
    {"H.264 without a VUI states none", false, Bytes{0, 0, 0, 1, 0x67, 0x4D, 0x00, 0x1E, 0xF2, 0x82, 0x83, 0xF2}, 0},
    {"H.264 cut off inside its VUI", false,
     Bytes{0,    0,    0,    1,    0x67, 0x4D, 0x00, 0x1E, 0xF2, 0x82, 0x83, 0xF7, 0xFE, 0x00,
           0x02, 0x00, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x5C, 0x00},
     0},
    {"H.265: one at the highest sub-layer", true,
     Bytes{0,    0,    0,    1,    0x42, 0x01, 0x03, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00,
           0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0xC0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,
           0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0xA0, 0x0A, 0x08, 0x0F, 0x16, 0x59, 0x72, 0xAC},
     1},
    {"H.265: two sub-layers, a conformance window, ordering stated once", true,
     Bytes{0,    0,    0,    1,    0x42, 0x01, 0x05, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
           0x00, 0x00, 0x03, 0x00, 0x5D, 0xD0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
           0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0xA0, 0x0A, 0x08, 0x0F, 0x1F, 0x79, 0x46, 0x78},
     2},
    {"an exp-Golomb code longer than 32 bits", false, Bytes{0, 0, 0, 1, 0x67, 0x4D, 0, 0x1E, 0, 0, 0, 0, 0, 0x80}, 0},
};

TEST(DecodeTimes, TheReorderDepthIsReadFromTheSequenceParameterSet)
{
    for (const ReorderRow& row : kReorderRows) {
        SCOPED_TRACE(row.story);
        EXPECT_EQ(StatedReorderDepth(row.sets.data(), row.sets.size(), row.hevc), row.depth);
    }
}

TEST(RtspUrl, CredentialsHostAndPortAreTakenApart)
{
    RtspUrl url;
    ASSERT_TRUE(ParseRtspUrl("rtsp://ann:s%40cret:x@[::1]:8554/live?a=1", url));
    EXPECT_EQ(url.user, "ann");
    EXPECT_EQ(url.password, "s@cret:x");
    EXPECT_EQ(url.userInfo, "ann:s%40cret:x");
    EXPECT_EQ(url.host, "::1");
    EXPECT_EQ(url.port, 8554);
    EXPECT_EQ(url.plain, "rtsp://[::1]:8554/live?a=1");
    for (const char* bad : {"rtsp://cam:99999/x", "rtsp://cam:port/x", "rtsp:///x", "http://cam/x", "rtsp://[::1/x"}) {
        RtspUrl ignored;
        EXPECT_FALSE(ParseRtspUrl(bad, ignored)) << bad;
        const std::atomic<bool> stop{false};
        std::string reason;
        EXPECT_EQ(RtspClient(bad, 1, stop).Open(reason), RtspClient::Result::Failed) << bad; // before connecting
        EXPECT_EQ(reason, "Invalid argument") << bad;
    }
}

// A camera scripted in a thread on the loopback interface: it asks for Basic
// credentials, sends its first frame before its answer to PLAY, and then only
// packets of another payload type until the client goes.
class ScriptedCamera {
public:
    ScriptedCamera()
    {
        port = dvrtest::media::ListenOnLoopback(listen_, 1);
        thread_ = std::thread([this] { Serve(accept(listen_, nullptr, nullptr)); });
    }
    ~ScriptedCamera()
    {
        thread_.join();
        close(listen_);
    }
    int port = 0;

private:
    static void Send(int fd, const Bytes& rtp)
    {
        Bytes unit = {'$', 0, static_cast<uint8_t>(rtp.size() >> 8), static_cast<uint8_t>(rtp.size())};
        unit.insert(unit.end(), rtp.begin(), rtp.end());
        send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
    }
    void Serve(int fd)
    {
        std::string in;
        for (size_t end; fd >= 0;) {
            char chunk[4096];
            pollfd readable{fd, POLLIN, 0};
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = poll(&readable, 1, 10000) > 0 ? recv(fd, chunk, sizeof chunk, 0) : -1;
                if (n <= 0)
                    return (void)close(fd);
                in.append(chunk, static_cast<size_t>(n));
            }
            const std::string head = in.substr(0, end), method = head.substr(0, head.find(' '));
            in.erase(0, end + 4);
            const size_t cseq = head.find("CSeq: ") + 6;
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + head.substr(cseq, head.find('\r', cseq) - cseq) + "\r\n";
            const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
            if (method == "DESCRIBE" && head.find("Authorization: Basic YW5uOnNAY3JldA==") == std::string::npos)
                reply.replace(9, 6, "401 Unauthorized").append("WWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
            else if (method == "DESCRIBE")
                reply += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
            else if (method == "SETUP")
                reply += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 7\r\n\r\n";
            else if (method == "TEARDOWN")
                return (void)close(fd);
            else
                reply += "\r\n";
            if (method == "PLAY")
                Send(fd, Rtp(1, 100, true, {0x65, 0xAA, 0xBB, 0xCC}));
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Packets the client drops, for three seconds or until it says
            // something or goes.
            for (uint16_t sequence = 2; method == "PLAY" && sequence < 150 && poll(&readable, 1, 20) == 0; ++sequence)
                Send(fd, Rtp(sequence, 100 + sequence * 3600u, true, {0x41, 0x01}, 97));
        }
    }

    int listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::thread thread_;
};

TEST(RtspClient, DecodedCredentialsTheVideoBeforePlaysAnswerAndATimeoutWhenNothingIsUsable)
{
    ScriptedCamera camera;
    const std::atomic<bool> stop{false};
    RtspClient client("rtsp://ann:s%40cret@127.0.0.1:" + std::to_string(camera.port) + "/cam", 1, stop);
    std::string reason;
    ASSERT_EQ(client.Open(reason), RtspClient::Result::Ok) << reason;
    std::vector<Bytes> frames;
    EXPECT_EQ(client.Play([&](RtpFrame& frame) { frames.push_back(frame.data); }), "no usable video for 1 s");
    EXPECT_EQ(frames, std::vector<Bytes>{kIdr});
}

} // namespace
