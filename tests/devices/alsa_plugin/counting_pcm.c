/* A capture PCM for the tests, as an ALSA external I/O plug-in: a device
 * that records at its rate on the monotonic clock, where every frame holds
 * its own number (the frames the device's clock has counted since the open:
 * 16-bit samples, the low half on the first channel, the high half on the
 * second).  A reader that falls a whole buffer behind overruns: the PCM
 * answers -EPIPE, and after it is prepared and started again the frames go
 * on from the device's clock, so that the numbers skip those lost.
 *
 * Loaded through an .asoundrc of the test's own:
 *
 *   pcm_type.kvcount { lib "<path of this module>" }
 *   pcm.!default { type kvcount hold_at 1536 hold_ms 700 }
 *
 * hold_at / hold_ms (optional): once the reader has taken hold_at frames
 * since the open, the read that reaches that frame ends there and holds the
 * reader for hold_ms first, as a reader held up by its machine; held longer
 * than the buffer, the reader's next read overruns. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

struct counting {
  snd_pcm_ioplug_t io;
  struct timespec epoch;     /* the device's clock starts at the open */
  uint64_t base;             /* the device's frame at the last start */
  uint64_t taken;            /* frames the reader has taken since the open */
  uint64_t hold_at;
  long hold_ms;
  int held;
};

static uint64_t device_frame(const struct counting *c) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = (int64_t)(now.tv_sec - c->epoch.tv_sec) * 1000000000 + (now.tv_nsec - c->epoch.tv_nsec);
  return (uint64_t)((__int128)ns * c->io.rate / 1000000000);
}

static void arm(struct counting *c, int on) {
  struct itimerspec t;
  memset(&t, 0, sizeof t);
  if (on) {
    const long period_ns = (long)((uint64_t)c->io.period_size * 1000000000u / c->io.rate);
    t.it_value.tv_nsec = period_ns;
    t.it_interval.tv_nsec = period_ns;
  }
  timerfd_settime(c->io.poll_fd, 0, &t, NULL);
}

static int counting_start(snd_pcm_ioplug_t *io) {
  struct counting *c = io->private_data;
  c->base = device_frame(c);
  arm(c, 1);
  return 0;
}

static int counting_stop(snd_pcm_ioplug_t *io) {
  arm(io->private_data, 0);
  return 0;
}

/* Where the device writes in its buffer, or an overrun once the reader is a
 * whole buffer behind. */
static snd_pcm_sframes_t counting_pointer(snd_pcm_ioplug_t *io) {
  struct counting *c = io->private_data;
  const uint64_t captured = device_frame(c) - c->base;
  if (captured >= (uint64_t)io->appl_ptr + io->buffer_size) return -EPIPE;
  return (snd_pcm_sframes_t)(captured % io->buffer_size);
}

static snd_pcm_sframes_t counting_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  struct counting *c = io->private_data;
  snd_pcm_uframes_t n = size;
  const int hold = !c->held && c->hold_ms > 0 && c->taken < c->hold_at && c->taken + size >= c->hold_at;
  if (hold) n = (snd_pcm_uframes_t)(c->hold_at - c->taken);
  const uint64_t first = c->base + io->appl_ptr;
  for (snd_pcm_uframes_t i = 0; i < n; ++i) {
    const uint32_t number = (uint32_t)(first + i);
    for (unsigned ch = 0; ch < io->channels && ch < 2; ++ch) {
      const uint16_t half = ch == 0 ? (uint16_t)(number & 0xFFFF) : (uint16_t)(number >> 16);
      uint8_t *p = (uint8_t *)areas[ch].addr + (areas[ch].first + (offset + i) * areas[ch].step) / 8;
      p[0] = (uint8_t)(half & 0xFF);
      p[1] = (uint8_t)(half >> 8);
    }
  }
  c->taken += n;
  if (hold) {
    c->held = 1;
    const struct timespec d = {c->hold_ms / 1000, (c->hold_ms % 1000) * 1000000};
    nanosleep(&d, NULL);
  }
  return (snd_pcm_sframes_t)n;
}

static int counting_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                                 unsigned short *revents) {
  (void)nfds;
  uint64_t expired;
  if (pfd[0].revents & POLLIN) {
    const ssize_t r = read(io->poll_fd, &expired, sizeof expired);
    (void)r;
  }
  *revents = pfd[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL);
  return 0;
}

static int counting_close(snd_pcm_ioplug_t *io) {
  struct counting *c = io->private_data;
  close(io->poll_fd);
  free(c);
  return 0;
}

static const snd_pcm_ioplug_callback_t counting_callbacks = {
    .start = counting_start,
    .stop = counting_stop,
    .pointer = counting_pointer,
    .transfer = counting_transfer,
    .close = counting_close,
    .poll_revents = counting_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(kvcount) {
  (void)root;
  long hold_at = 0, hold_ms = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "hold_at") == 0 && snd_config_get_integer(n, &hold_at) == 0) continue;
    if (strcmp(id, "hold_ms") == 0 && snd_config_get_integer(n, &hold_ms) == 0) continue;
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) return -ENOENT;
  struct counting *c = calloc(1, sizeof *c);
  if (!c) return -ENOMEM;
  c->hold_at = (uint64_t)(hold_at > 0 ? hold_at : 0);
  c->hold_ms = hold_ms;
  clock_gettime(CLOCK_MONOTONIC, &c->epoch);
  c->io.version = SND_PCM_IOPLUG_VERSION;
  c->io.name = "Korvelt test counting capture";
  c->io.callback = &counting_callbacks;
  c->io.private_data = c;
  c->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  c->io.poll_events = POLLIN;
  if (c->io.poll_fd < 0) {
    free(c);
    return -errno;
  }
  int err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
  if (err < 0) {
    close(c->io.poll_fd);
    free(c);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
    snd_pcm_ioplug_delete(&c->io);
    return err;
  }
  *pcmp = c->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(kvcount);
