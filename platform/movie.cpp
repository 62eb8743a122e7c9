/*
 * Plays movies and sound files through FFmpeg and writes AVI files. For reading, a movie holds up
 * to two decoders, each with its own open file, so a picture seek does not move the sound. A
 * picture request decodes forward or seeks, then converts the frame to bottom-up 15-bit RGB in a
 * buffer the movie owns. A sound request decodes into a FIFO of 16-bit stereo and reads from it at
 * a running position. The writer pulls pictures and sound from callbacks frame by frame, encodes
 * them, and flushes both encoders before the trailer.
 */
#include "platform/movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Frames decoded forward before a seek is cheaper.
constexpr int64_t FORWARD_LIMIT = 64;
// A stream past the fourth is not looked at, so a file whose only sound is its fifth stream counts
// as silent.
constexpr int FIRST_STREAMS = 4;

// One demuxer and one codec reading a single stream. It owns the format context from the moment
// decoder_open stores it. `draining` means the demuxer has no more packets and the codec is giving
// up its buffered frames; `ended` means no frame will come until a flush or a reopen.
struct decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    bool draining = false;
    bool ended = false;
};

// Works on a decoder that was never opened or only partly opened: the FFmpeg free functions accept
// null and reset the pointers, so closing twice is harmless too.
void decoder_close(decoder& d)
{
    av_frame_free(&d.frame);
    av_packet_free(&d.packet);
    avcodec_free_context(&d.codec);
    avformat_close_input(&d.format);
    d.stream = -1;
    d.draining = d.ended = false;
}

// Opens the file and its first stream of the given type among the first streams. With `probe_only`
// set, no decoder is opened (the stream index is still found).
int find_stream(AVFormatContext* f, AVMediaType type)
{
    int n = std::min<int>(int(f->nb_streams), FIRST_STREAMS);
    for (int i = 0; i < n; ++i) {
        const AVStream* s = f->streams[i];
        if (s->codecpar->codec_type != type)
            continue;
        // Cover art is stored as a video stream holding a single picture; without this test a
        // music file with a cover would be taken for a movie.
        if (type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        return i;
    }
    return -1;
}

// On false there is nothing for the caller to close: avformat_open_input frees its context when it
// fails, and the second failure closes it here. The stream probe fills in sizes, rates and
// durations that the header may lack.
bool open_format(const char* path, AVFormatContext** f)
{
    *f = nullptr;
    if (avformat_open_input(f, path, nullptr, nullptr) < 0)
        return false;
    if (avformat_find_stream_info(*f, nullptr) < 0) {
        avformat_close_input(f);
        return false;
    }
    return true;
}

// Opens a decoder for stream `index` of an open file; the other streams are skipped by the demuxer.
bool decoder_open(decoder& d, AVFormatContext* f, int index)
{
    // Stored before anything can fail, so that after a false return decoder_close releases the
    // file as well. The caller must then not close `f` itself.
    d.format = f;
    d.stream = index;
    for (unsigned i = 0; i < f->nb_streams; ++i)
        f->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const AVCodecParameters* par = f->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return false;
    d.codec = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.codec || !d.packet || !d.frame)
        return false;
    if (avcodec_parameters_to_context(d.codec, par) < 0)
        return false;
    d.codec->thread_count = 1;
    // Packets carry times in the stream's units, and the codec has to know them to interpret those
    // times.
    d.codec->pkt_timebase = f->streams[index]->time_base;
    return avcodec_open2(d.codec, codec, nullptr) >= 0;
}

// The next decoded frame into d.frame: 1, 0 at the end of the stream, -1 on a decoding error.
int decoder_next(decoder& d)
{
    // Asks the codec for a frame first and feeds it a packet only when it answers EAGAIN. One
    // packet may give no frame or several, and this order means the codec has room whenever a
    // packet is sent.
    for (;;) {
        int r = avcodec_receive_frame(d.codec, d.frame);
        if (r >= 0)
            return 1;
        if (r == AVERROR_EOF) {
            d.ended = true;
            return 0;
        }
        if (r != AVERROR(EAGAIN))
            return -1;
        // A codec that still wants input after the end was signalled has nothing left; without
        // this test the loop would go on reading past the end.
        if (d.draining) {
            d.ended = true;
            return 0;
        }
        r = av_read_frame(d.format, d.packet);
        // A read error is treated like the end of the file. The null packet tells the codec to
        // hand out the frames it holds back, which the next turns of the loop collect.
        if (r < 0) {
            d.draining = true;
            avcodec_send_packet(d.codec, nullptr);
            continue;
        }
        if (d.packet->stream_index == d.stream) {
            // A damaged packet is passed over; the frames after it keep their numbers.
            avcodec_send_packet(d.codec, d.packet);
        }
        // Each packet read holds a reference to its data, whichever stream it belongs to, so it is
        // released here before the next read.
        av_packet_unref(d.packet);
    }
}

// Must follow each seek. It drops frames buffered from the old place, and a codec that has been
// drained accepts packets again only after a flush.
void decoder_flush(decoder& d)
{
    avcodec_flush_buffers(d.codec);
    d.draining = d.ended = false;
}

} // namespace

// State of one open movie. `video` is opened with the movie, `audio` at the first request for
// sound. Frame numbers count from 0 in units of `frame_base`, and audio positions count stereo
// sample frames at `audio_rate`.
struct plat_movie {
    std::string path;
    plat_movie_info info{};

    decoder video;
    AVRational frame_base{1, 1};  // one frame: scale / rate seconds
    int64_t start_pts = 0;
    SwsContext* scaler = nullptr;
    int64_t last_index = -1;     // index of the frame the decoder returned last (-1: none since a seek)
    int64_t shown_index = -1;    // the frame held in `picture`
    // Unknown at first; lowered when decoding runs out of data, since the length in `info` can be
    // an estimate.
    int64_t end_index = INT64_MAX;  // no frame at or after this one
    uint32_t pitch = 0;
    // The scaler's output, kept apart from `picture` so that a failed conversion leaves the last
    // good picture whole.
    std::vector<uint8_t> top_down;
    std::vector<uint8_t> picture;

    decoder audio;
    bool audio_open = false;
    // Set once when the sound cannot be opened, so that later requests return 0 without trying the
    // file again.
    bool audio_failed = false;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    std::vector<uint8_t> convert_buffer;
    // Position of the next frame to leave the FIFO, not of the next one to be decoded.
    uint32_t audio_position = 0;
    uint32_t audio_rate = PLAT_MOVIE_AUDIO_RATE;
};

namespace {

void audio_close(plat_movie& m)
{
    swr_free(&m.resampler);
    if (m.fifo)
        av_audio_fifo_free(m.fifo);
    m.fifo = nullptr;
    decoder_close(m.audio);
    m.audio_open = false;
    m.audio_position = 0;
}

// Starts the sound from its beginning, dropping any earlier decoder, resampler and FIFO contents.
// It is thus also the way to go backwards. Each failure path leaves the audio part closed.
bool audio_open(plat_movie& m)
{
    audio_close(m);
    AVFormatContext* f = nullptr;
    if (!open_format(m.path.c_str(), &f))
        return false;
    int index = find_stream(f, AVMEDIA_TYPE_AUDIO);
    if (index < 0) {
        avformat_close_input(&f);
        return false;
    }
    if (!decoder_open(m.audio, f, index)) {
        decoder_close(m.audio);
        return false;
    }
    // Some files give only a channel count, or none. The resampler needs a real layout, so the
    // default one for that count is used, with at least one channel.
    AVChannelLayout in_layout{};
    if (m.audio.codec->ch_layout.nb_channels > 0 && m.audio.codec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_copy(&in_layout, &m.audio.codec->ch_layout);
    else
        av_channel_layout_default(&in_layout, std::max(1, m.audio.codec->ch_layout.nb_channels));
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    int r = swr_alloc_set_opts2(&m.resampler, &stereo, AV_SAMPLE_FMT_S16, int(m.audio_rate), &in_layout,
                                m.audio.codec->sample_fmt, m.audio.codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (r < 0 || m.audio.codec->sample_rate <= 0 || swr_init(m.resampler) < 0) {
        audio_close(m);
        return false;
    }
    m.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, 2, 4096);
    if (!m.fifo) {
        audio_close(m);
        return false;
    }
    m.audio_open = true;
    m.audio_position = 0;
    return true;
}

// Resamples `in_count` input frames and appends the result to the FIFO. Null input with a count of
// 0 flushes the resampler's tail. Producing no output yet is a success, because the resampler may
// hold samples back.
bool fifo_put(plat_movie& m, const uint8_t** in, int in_count)
{
    // An upper bound that includes what the resampler has buffered, so swr_convert has space for
    // its whole output; the real count is `n`.
    int room = swr_get_out_samples(m.resampler, in_count);
    if (room <= 0)
        return true;
    m.convert_buffer.resize(size_t(room) * PLAT_MOVIE_AUDIO_BLOCK);
    uint8_t* out = m.convert_buffer.data();
    int n = swr_convert(m.resampler, &out, room, in, in_count);
    if (n < 0)
        return false;
    return n == 0 || av_audio_fifo_write(m.fifo, reinterpret_cast<void**>(&out), n) == n;
}

// Decodes until the FIFO holds `want` frames or the sound ends.
void audio_fill(plat_movie& m, int want)
{
    while (m.audio_open && av_audio_fifo_size(m.fifo) < want) {
        // The tail was flushed when the end was reached, so a later call must not decode or flush
        // again; the caller takes what remains in the FIFO.
        if (m.audio.ended)
            return;
        int r = decoder_next(m.audio);
        if (r < 0)
            continue;  // a damaged packet: go on with the next one
        if (r == 0) {
            fifo_put(m, nullptr, 0);  // what the resampler still holds
            return;
        }
        bool ok = fifo_put(m, const_cast<const uint8_t**>(m.audio.frame->extended_data), m.audio.frame->nb_samples);
        av_frame_unref(m.audio.frame);
        if (!ok) {
            // Conversion failed: the sound is treated as finished here, and what is already in the
            // FIFO can still be read.
            m.audio.ended = true;
            return;
        }
    }
}

// Turns a stream time into a frame number, rounding to the nearest because coarse time bases do
// not hit frame times exactly. With milliseconds and 15 frames a second, 67 gives 67 * 15 / 1000 =
// 1.005, frame 1, and 133 gives 1.995, frame 2.
int64_t frame_index_of(const plat_movie& m, int64_t ts)
{
    const AVStream* s = m.video.format->streams[m.video.stream];
    return av_rescale_q_rnd(ts - m.start_pts, s->time_base, m.frame_base,
                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

bool convert_frame(plat_movie& m)
{
    const AVFrame* f = m.video.frame;
    if (f->width <= 0 || f->height <= 0)
        return false;
    // The scaler is rebuilt only when the source size or format changes. The output size is the
    // one found at opening, so a stream that changes size midway still fits the buffers.
    m.scaler = sws_getCachedContext(m.scaler, f->width, f->height, AVPixelFormat(f->format), m.info.width,
                                    m.info.height, AV_PIX_FMT_RGB555LE, SWS_POINT, nullptr, nullptr, nullptr);
    if (!m.scaler)
        return false;
    uint8_t* dst[4] = {m.top_down.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {int(m.pitch), 0, 0, 0};
    if (sws_scale(m.scaler, f->data, f->linesize, 0, f->height, dst, dst_stride) != m.info.height)
        return false;
    const size_t rows = size_t(m.info.height);
    // Reverses the row order: the top row of the decoded picture goes to the last row of
    // `picture`.
    for (size_t y = 0; y < rows; ++y)
        std::memcpy(m.picture.data() + (rows - 1 - y) * m.pitch, m.top_down.data() + y * m.pitch, m.pitch);
    return true;
}

// Moves to a key frame at or before frame n, so the caller has to decode forward and drop frames
// until it reaches n. With 15 frames a second, a millisecond time base and a start of 40, frame 30
// is sought at 2000 + 40 = 2040.
bool seek_video(plat_movie& m, int64_t n)
{
    const AVStream* s = m.video.format->streams[m.video.stream];
    int64_t ts = av_rescale_q(n, m.frame_base, s->time_base) + m.start_pts;
    // When no such place is found, any packet at the start of the stream will do.
    if (av_seek_frame(m.video.format, m.video.stream, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(m.video.format, m.video.stream, m.start_pts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
        return false;
    decoder_flush(m.video);
    m.last_index = -1;
    return true;
}

} // namespace

// Returns null when the file cannot be opened or its video cannot be used. A file without video
// still gives a movie, with has_video false. The result is released with plat_movie_close.
plat_movie* plat_movie_open(const char* path)
{
    if (!path)
        return nullptr;
    // This level is global to the process, so it silences FFmpeg's messages for other users of the
    // library as well.
    av_log_set_level(AV_LOG_QUIET);
    auto* m = new plat_movie;
    m->path = path;
    AVFormatContext* f = nullptr;
    if (!open_format(path, &f)) {
        delete m;
        return nullptr;
    }
    int v = find_stream(f, AVMEDIA_TYPE_VIDEO);
    m->info.has_audio = find_stream(f, AVMEDIA_TYPE_AUDIO) >= 0;
    // FFmpeg counts a container's duration in microseconds; the result is capped before it is
    // narrowed to 32 bits.
    if (f->duration > 0)
        m->info.duration_ms = uint32_t(std::min<int64_t>(f->duration / 1000, UINT32_MAX));
    if (v < 0) {
        avformat_close_input(&f);
        return m;  // no video: the caller reads has_video
    }
    if (!decoder_open(m->video, f, v)) {
        plat_movie_close(m);
        return nullptr;
    }
    const AVStream* s = f->streams[v];
    const AVCodecParameters* par = s->codecpar;
    // The average rate comes first, then the stream's guessed rate, then one frame per tick of the
    // time base. A rate of 30000/1001 is stored as rate 30000 and scale 1001, and `frame_base` is
    // its inverse, the length of one frame.
    AVRational fps = s->avg_frame_rate;
    if (fps.num <= 0 || fps.den <= 0)
        fps = s->r_frame_rate;
    if (fps.num <= 0 || fps.den <= 0)
        fps = AVRational{s->time_base.den, s->time_base.num};
    if (par->width <= 0 || par->height <= 0 || par->width > PLAT_MOVIE_MAX_SIDE || par->height > PLAT_MOVIE_MAX_SIDE ||
        fps.num <= 0 || fps.den <= 0) {
        plat_movie_close(m);
        return nullptr;
    }
    m->info.has_video = true;
    m->info.width = par->width;
    m->info.height = par->height;
    m->info.scale = uint32_t(fps.den);
    m->info.rate = uint32_t(fps.num);
    m->frame_base = AVRational{fps.den, fps.num};
    m->start_pts = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
    // The container's own frame count is preferred; without one the length is estimated from the
    // stream's duration, then from the file's. A duration of 2000 ms at 15 frames a second gives
    // 30.
    int64_t length = s->nb_frames;
    if (length <= 0 && s->duration != AV_NOPTS_VALUE && s->duration > 0)
        length = av_rescale_q(s->duration, s->time_base, m->frame_base);
    if (length <= 0 && f->duration > 0)
        length = av_rescale_q(f->duration, AV_TIME_BASE_Q, m->frame_base);
    m->info.length = uint32_t(std::clamp<int64_t>(length, 0, INT32_MAX));
    // Two bytes a pixel, with rows padded to a multiple of 4: a width of 101 takes 202 bytes and
    // gets a pitch of 204.
    m->pitch = (uint32_t(m->info.width) * 2 + 3) & ~3u;
    m->top_down.assign(size_t(m->pitch) * size_t(m->info.height), 0);
    m->picture.assign(m->top_down.size(), 0);
    return m;
}

// Opens a file for its sound alone, delivered at `rate`. The file is only probed and closed again
// here; plat_movie_audio opens it by its path when sound is first asked for, so it has to stay in
// place until then.
plat_movie* plat_movie_open_sound(const char* path, uint32_t rate)
{
    if (!path || rate < 8000 || rate > 96000)
        return nullptr;
    av_log_set_level(AV_LOG_QUIET);
    auto* m = new plat_movie;
    m->path = path;
    m->audio_rate = rate;
    AVFormatContext* f = nullptr;
    if (!open_format(path, &f)) {
        delete m;
        return nullptr;
    }
    m->info.has_audio = find_stream(f, AVMEDIA_TYPE_AUDIO) >= 0;
    if (f->duration > 0)
        m->info.duration_ms = uint32_t(std::min<int64_t>(f->duration / 1000, UINT32_MAX));
    avformat_close_input(&f);
    if (!m->info.has_audio) {
        delete m;
        return nullptr;
    }
    return m;
}

void plat_movie_close(plat_movie* m)
{
    if (!m)
        return;
    audio_close(*m);
    sws_freeContext(m->scaler);
    decoder_close(m->video);
    delete m;
}

const plat_movie_info* plat_movie_get_info(const plat_movie* m) { return m ? &m->info : nullptr; }

// Gives picture n. The pixels belong to the movie and are overwritten by a later call that shows
// another frame. Past the end the pointer is still set and the buffer keeps the last converted
// picture.
int plat_movie_frame(plat_movie* m, uint32_t n, const uint8_t** pixels, uint32_t* pitch)
{
    if (!m || !m->info.has_video || !pixels || !pitch)
        return PLAT_FRAME_ERROR;
    *pixels = m->picture.data();
    *pitch = m->pitch;
    int64_t want = n;
    if (want == m->shown_index)
        return PLAT_FRAME_OK;
    if (want >= m->end_index)
        return PLAT_FRAME_END;
    // Decoding on is chosen only for a short step ahead. After frame 10, frame 74 is reached by
    // decoding and frame 75 by a seek, as is any earlier frame. A decoder that has ended needs the
    // seek to be flushed.
    bool forward = m->last_index >= 0 && want > m->last_index && want - m->last_index <= FORWARD_LIMIT &&
                   !m->video.ended;
    if (!forward && !seek_video(*m, want))
        return PLAT_FRAME_ERROR;
    for (;;) {
        int r = decoder_next(m->video);
        if (r < 0)
            return PLAT_FRAME_ERROR;
        if (r == 0) {
            // The data ends before frame n.
            m->end_index = std::min(m->end_index, m->last_index + 1 > 0 ? m->last_index + 1 : want);
            return want >= m->end_index ? PLAT_FRAME_END : PLAT_FRAME_ERROR;
        }
        int64_t ts = m->video.frame->best_effort_timestamp;
        // A frame without a timestamp is counted as the one after its predecessor.
        int64_t index = ts == AV_NOPTS_VALUE ? m->last_index + 1 : frame_index_of(*m, ts);
        m->last_index = index;
        if (index < want) {
            av_frame_unref(m->video.frame);
            continue;
        }
        // The first frame at or after `want` is shown, so a gap in the timestamps is filled by the
        // next picture. `shown_index` keeps the number asked for, so that asking again needs no
        // decoding.
        bool ok = convert_frame(*m);
        av_frame_unref(m->video.frame);
        if (!ok)
            return PLAT_FRAME_ERROR;
        m->shown_index = want;
        return PLAT_FRAME_OK;
    }
}

// Writes up to `frames` stereo frames from `position` on and returns how many. Reading on from the
// last position is cheap; an earlier position reopens the file and decodes from the start. Fewer
// than asked, or 0, come back at the end of the sound.
uint32_t plat_movie_audio(plat_movie* m, uint32_t position, uint32_t frames, void* out)
{
    if (!m || !m->info.has_audio || m->audio_failed || !out || frames == 0)
        return 0;
    if (!m->audio_open || position < m->audio_position) {
        if (!audio_open(*m)) {
            m->audio_failed = true;
            return 0;
        }
    }
    // Sound before `position` is decoded and thrown away in pieces, which keeps the FIFO small.
    // Skipping 10000 frames takes pieces of 4096, 4096 and 1808.
    while (m->audio_position < position) {
        int skip = int(std::min<uint32_t>(position - m->audio_position, 4096));
        audio_fill(*m, skip);
        int have = std::min(skip, av_audio_fifo_size(m->fifo));
        if (have <= 0)
            return 0;
        av_audio_fifo_drain(m->fifo, have);
        m->audio_position += uint32_t(have);
    }
    // One call gives at most 1,048,576 frames, which also keeps the count within an int.
    int want = int(std::min<uint32_t>(frames, 1u << 20));
    audio_fill(*m, want);
    int n = std::min(want, av_audio_fifo_size(m->fifo));
    if (n <= 0)
        return 0;
    void* planes[1] = {out};
    n = av_audio_fifo_read(m->fifo, planes, n);
    if (n <= 0)
        return 0;
    m->audio_position += uint32_t(n);
    return uint32_t(n);
}

// ---- Writing ----

namespace {

// Owns everything a write in progress needs, so each early return in plat_movie_write releases it
// through the destructor.
struct writer {
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* video_stream = nullptr;
    AVStream* audio_stream = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool opened_io = false;

    ~writer()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        // The output handle is a field of the format context, so it is closed before the context
        // is freed, and only if avio_open succeeded.
        if (format && opened_io)
            avio_closep(&format->pb);
        avformat_free_context(format);
    }
};

bool drain(writer& w, AVCodecContext* c, AVStream* s)
{
    for (;;) {
        int r = avcodec_receive_packet(c, w.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return true;
        if (r < 0)
            return false;
        // The muxer may choose another time base for the stream when the header is written, so the
        // encoder's times are converted for each packet.
        av_packet_rescale_ts(w.packet, c->time_base, s->time_base);
        w.packet->stream_index = s->index;
        // The muxer takes over the packet's data and leaves the packet blank, ready for the next
        // one.
        if (av_interleaved_write_frame(w.format, w.packet) < 0)
            return false;
    }
}

// A null frame flushes the encoder. Emptying it after each frame keeps it ready to accept the
// next.
bool encode(writer& w, AVCodecContext* c, AVStream* s, AVFrame* f)
{
    return avcodec_send_frame(c, f) >= 0 && drain(w, c, s);
}

} // namespace

// Writes `spec.frames` pictures and, if wanted, matching sound. On failure it returns false and
// points `*error`, when given, at a fixed text that the caller must not free.
bool plat_movie_write(const char* path, const plat_movie_spec& spec, const char** error)
{
    const char* dummy;
    const char** err = error ? error : &dummy;
    *err = nullptr;
    if (!path || spec.width <= 0 || spec.height <= 0 || spec.scale == 0 || spec.rate == 0 || !spec.picture) {
        *err = "bad movie description";
        return false;
    }
    av_log_set_level(AV_LOG_QUIET);
    writer w;
    if (avformat_alloc_output_context2(&w.format, nullptr, "avi", path) < 0 || !w.format) {
        *err = "no AVI writer";
        return false;
    }
    const AVCodec* vc = avcodec_find_encoder(spec.codec == PLAT_MOVIE_ZMBV ? AV_CODEC_ID_ZMBV : AV_CODEC_ID_RAWVIDEO);
    w.video_stream = avformat_new_stream(w.format, nullptr);
    w.video = vc ? avcodec_alloc_context3(vc) : nullptr;
    if (!w.video || !w.video_stream) {
        *err = "no video encoder";
        return false;
    }
    w.video->width = spec.width;
    w.video->height = spec.height;
    w.video->pix_fmt = AV_PIX_FMT_RGB555LE;
    // One tick is one frame, so a picture's timestamp is simply its number.
    w.video->time_base = AVRational{int(spec.scale), int(spec.rate)};
    w.video->framerate = AVRational{int(spec.rate), int(spec.scale)};
    // Asks for a key picture every 10 frames, for a codec that has them, so a seek has few frames
    // to decode through.
    w.video->gop_size = 10;
    // The encoder is opened before its parameters are copied, as opening can fill in data the
    // stream header needs.
    if (avcodec_open2(w.video, vc, nullptr) < 0 ||
        avcodec_parameters_from_context(w.video_stream->codecpar, w.video) < 0) {
        *err = "video encoder refused the format";
        return false;
    }
    w.video_stream->time_base = w.video->time_base;
    w.video_stream->avg_frame_rate = w.video->framerate;

    if (spec.audio) {
        const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        w.audio_stream = avformat_new_stream(w.format, nullptr);
        w.audio = ac ? avcodec_alloc_context3(ac) : nullptr;
        if (!w.audio || !w.audio_stream) {
            *err = "no audio encoder";
            return false;
        }
        w.audio->sample_rate = int(PLAT_MOVIE_AUDIO_RATE);
        w.audio->sample_fmt = AV_SAMPLE_FMT_S16;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&w.audio->ch_layout, &stereo);
        w.audio->time_base = AVRational{1, int(PLAT_MOVIE_AUDIO_RATE)};
        if (avcodec_open2(w.audio, ac, nullptr) < 0 ||
            avcodec_parameters_from_context(w.audio_stream->codecpar, w.audio) < 0) {
            *err = "audio encoder refused the format";
            return false;
        }
        w.audio_stream->time_base = w.audio->time_base;
    }

    if (avio_open(&w.format->pb, path, AVIO_FLAG_WRITE) < 0) {
        *err = "cannot create the file";
        return false;
    }
    // From here on the destructor closes the file.
    w.opened_io = true;
    if (avformat_write_header(w.format, nullptr) < 0) {
        *err = "cannot write the header";
        return false;
    }
    w.packet = av_packet_alloc();
    w.frame = av_frame_alloc();
    if (!w.packet || !w.frame) {
        *err = "out of memory";
        return false;
    }
    std::vector<uint16_t> pixels(size_t(spec.width) * size_t(spec.height));
    std::vector<int16_t> sound;
    uint64_t audio_done = 0;
    for (uint32_t i = 0; i < spec.frames; ++i) {
        spec.picture(i, pixels.data(), spec.user);
        // The same frame object serves pictures and sound in turn, so its former buffer and
        // settings are dropped before new ones are set.
        av_frame_unref(w.frame);
        w.frame->format = AV_PIX_FMT_RGB555LE;
        w.frame->width = spec.width;
        w.frame->height = spec.height;
        if (av_frame_get_buffer(w.frame, 0) < 0) {
            *err = "out of memory";
            return false;
        }
        // The callback's rows are packed, while the frame's rows may be padded to `linesize`, so
        // they are copied one at a time.
        for (int y = 0; y < spec.height; ++y)
            std::memcpy(w.frame->data[0] + size_t(y) * size_t(w.frame->linesize[0]),
                        pixels.data() + size_t(y) * size_t(spec.width), size_t(spec.width) * 2);
        w.frame->pts = i;
        if (!encode(w, w.video, w.video_stream, w.frame)) {
            *err = "video encoding failed";
            return false;
        }
        if (spec.audio) {
            // The sound's end is worked out from the start of the movie, not added up per frame,
            // so rounding does not build up. At 22050 Hz and 20 frames a second, for example, the
            // first frame would get 1102 samples and the second 2205 - 1102 = 1103.
            uint64_t until = uint64_t(i + 1) * PLAT_MOVIE_AUDIO_RATE * spec.scale / spec.rate;
            uint32_t count = uint32_t(until - audio_done);
            // With very short video frames no whole sample may be due yet; `audio_done` stays put
            // and a later frame picks it up.
            if (count == 0)
                continue;
            // Starts as silence, which is what is written when the spec has no sound callback.
            sound.assign(size_t(count) * 2, 0);
            if (spec.sound)
                spec.sound(uint32_t(audio_done), count, sound.data(), spec.user);
            av_frame_unref(w.frame);
            w.frame->format = AV_SAMPLE_FMT_S16;
            w.frame->sample_rate = int(PLAT_MOVIE_AUDIO_RATE);
            w.frame->nb_samples = int(count);
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            av_channel_layout_copy(&w.frame->ch_layout, &stereo);
            if (av_frame_get_buffer(w.frame, 0) < 0) {
                *err = "out of memory";
                return false;
            }
            std::memcpy(w.frame->data[0], sound.data(), size_t(count) * PLAT_MOVIE_AUDIO_BLOCK);
            w.frame->pts = int64_t(audio_done);
            audio_done = until;
            if (!encode(w, w.audio, w.audio_stream, w.frame)) {
                *err = "audio encoding failed";
                return false;
            }
        }
    }
    // Both encoders are flushed before the trailer, since frames they still hold must be in the
    // file before it is completed.
    if (!encode(w, w.video, w.video_stream, nullptr) || (w.audio && !encode(w, w.audio, w.audio_stream, nullptr)) ||
        av_write_trailer(w.format) < 0) {
        *err = "cannot finish the file";
        return false;
    }
    return true;
}
