#!/usr/bin/python3
"""True figures of the window's perfect loop, computed once with numpy.

Writes loop_figures_ref.txt beside this script.  The window's tone
generator plays 4095 * cos(phase + w n) truncated to 16 bits, in blocks of
1024 samples, w = 2 pi f with f = 1000 Hz / rate held in single precision,
the phase starting at 0 and carried from block to block in single precision
(reduced to 0..2 pi); at 24 bits the sound output widens each sample v to
v * 8388607 div 32767.  A loop gives them back unchanged.

The slow drift of that phase against the sample grid changes which samples
truncate which way, so the truth moves by a few dB (THD by up to 11) over
seconds.  For each rate and width the script follows the stream over its
first SECONDS seconds and measures frames of FRAME samples every HOP
seconds through the 7-term minimum-sidelobe cosine-sum window (sidelobes
near -180 dB); each line gives the least, median and largest value a figure
takes.

Figures, as the statistics define them: levels relative to a full-scale
sine (peak 32767 at 16 bits, 8388607 at 24); the fundamental is the level of
the tone's band; THD the combined level of harmonics 2..8; SNR the distance
below full scale of the whole band's noise, the noise being everything but
DC, the tone and those harmonics, taken per bin and counted over all bins;
SINAD that of the whole band's noise and what the harmonics' bands hold
above the noise's power per bin there.  A band is the line's frequency
+- BAND bins of the long frame (the window's main lobe spans +-7).

The lines "known <figure> <value>" are the same figures of a signal whose
truth is known by construction (see known_signal), for the tests to hold
against its closed form.
"""
import os
import numpy as np

RATES = (44100, 48000, 96000, 192000)
AMPLITUDE = 4095
BLOCK = 1024
SECONDS = 30.0
FRAME = 16384
HOP = 0.1
BAND = 10
HARMONICS = 7
KNOWN_BIN = 341
KNOWN_RUNS = 32
TWO_PI = 6.283185307179586
COSSUM7 = (0.2712203605850388, 0.4334446123274422, 0.2180041228929303, 0.06578534329560609,
           0.01076186730534183, 0.0007700127105808265, 1.368088305992921e-05)


def generator(rate, total):
    f = np.float32(1000.0 / rate)
    w = TWO_PI * float(f)
    out = np.empty(total)
    phase = np.float32(0.0)
    n = np.arange(BLOCK)
    for first in range(0, total, BLOCK):
        block = np.trunc(AMPLITUDE * np.cos(float(phase) + w * n))
        m = min(BLOCK, total - first)
        out[first:first + m] = block[:m]
        p = float(phase) + w * BLOCK
        p -= TWO_PI * np.floor(p / TWO_PI)
        phase = np.float32(p) if 0.0 <= p < TWO_PI else np.float32(0.0)
    return out, float(f)


def window(n_points):
    n = np.arange(n_points)
    return sum((-1) ** k * a * np.cos(2 * np.pi * k * n / n_points) for k, a in enumerate(COSSUM7))


def figures(x, f, full_scale):
    n_points = len(x)
    w = window(n_points)
    spectrum = np.fft.rfft(x * w) / n_points * np.sqrt(2) / full_scale
    power = np.abs(spectrum) ** 2 * 2  # both halves
    power[0] /= 2
    power[-1] /= 2
    bins = np.full(len(power), 2.0)  # bins of the whole (two-sided) spectrum each stands for
    bins[0] = bins[-1] = 1.0
    gain2 = np.mean(w ** 2)
    region = np.zeros(len(power), int)  # 0 noise, 1 DC, 2 tone, 3 harmonics

    def band(cycles_per_sample):
        c = cycles_per_sample % 1.0
        centre = (1.0 - c if c > 0.5 else c) * n_points
        return slice(max(int(np.floor(centre)) - BAND, 0), min(int(np.ceil(centre)) + BAND + 1, len(power)))

    region[band(0.0)] = 1
    region[band(f)] = 2
    for h in range(2, 2 + HARMONICS):
        s = band(h * f)
        region[s] = np.where(region[s] == 0, 3, region[s])

    def db(p):
        return 10 * np.log10(p / gain2)

    noise = power[region == 0].sum()
    harmonics = power[region == 3].sum()
    density = noise / bins[region == 0].sum()
    whole_band = density * n_points
    excess = harmonics - density * bins[region == 3].sum()
    return db(power[region == 2].sum()), -db(whole_band), db(harmonics), -db(whole_band + max(excess, 0.0))


def known_signal():
    """The figures of a signal whose truth is known by construction, as
    powers averaged over KNOWN_RUNS frames of FRAME samples, back in dB: a
    -6 dBFS tone on bin KNOWN_BIN, its second and third harmonics at -70 and
    -80 dBFS, and -100 dBFS of noise white by construction: a line of the
    same power on every bin (DC and FRAME / 2 included), each line's phase
    drawn at random (a quarter turn from the tone's on the tone's bins, so
    that their powers add).  Its truth: fundamental -6 dB, SNR 100 dB, THD
    10 log10(1e-7 + 1e-8) and SINAD -10 log10(1e-10 + 1e-7 + 1e-8), the
    noise in the lines' bands aside (under 1e-11 of a full-scale sine's
    power).  The window spreads each line over its neighbours, so a single
    frame's noise reads within some 0.1 dB of its level; the average, within
    a few hundredths."""
    full_scale = 32767.0
    p = 10 ** (-100 / 10) / FRAME  # every bin's share of a full-scale sine's power
    lines = {KNOWN_BIN: (-6.0, 0.4), 2 * KNOWN_BIN: (-70.0, 1.3), 3 * KNOWN_BIN: (-80.0, -2.1)}
    rng = np.random.default_rng(20240521)
    powers = np.zeros(4)
    for _ in range(KNOWN_RUNS):
        # rfft bins: a cosine of amplitude a and phase ph reads FRAME a / 2
        # e^(i ph), a level d reads FRAME d (so do the bins 0 and FRAME / 2).
        bins = FRAME * full_scale * np.sqrt(2 * p) / 2 * np.exp(1j * rng.uniform(0, 2 * np.pi, FRAME // 2 + 1))
        bins[0] = bins[-1] = FRAME * full_scale * np.sqrt(p / 2)
        for k, (level, phase) in lines.items():
            bins[k] = FRAME * full_scale / 2 * (10 ** (level / 20) * np.exp(1j * phase) +
                                                np.sqrt(2 * p) * np.exp(1j * (phase + np.pi / 2)))
        fundamental, snr, thd, sinad = figures(np.fft.irfft(bins, FRAME), KNOWN_BIN / FRAME, full_scale)
        powers += 10 ** (np.array([fundamental, -snr, thd, -sinad]) / 10) / KNOWN_RUNS
    db = 10 * np.log10(powers)
    return db[0], -db[1], db[2], -db[3]


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'loop_figures_ref.txt')
    with open(out, 'w') as file:
        file.write('# generated by gen_loop_figures.py: rate bits figure least median largest (dB)\n')
        for rate in RATES:
            total = int(SECONDS * rate) + FRAME
            samples, f = generator(rate, total)
            starts = range(0, total - FRAME + 1, int(HOP * rate))
            widened = np.sign(samples) * ((np.abs(samples).astype(np.int64) * 8388607) // 32767)
            for bits, stream, full_scale in ((16, samples, 32767.0), (24, widened.astype(float), 8388607.0)):
                table = np.array([figures(stream[s:s + FRAME], f, full_scale) for s in starts])
                for column, name in enumerate(('Fundamental', 'SNR', 'THD', 'SINAD')):
                    v = table[:, column]
                    file.write('%d %d %s %.2f %.2f %.2f\n' % (rate, bits, name, v.min(), np.median(v), v.max()))
        for name, value in zip(('Fundamental', 'SNR', 'THD', 'SINAD'), known_signal()):
            file.write('known %s %.4f\n' % (name, value))


if __name__ == '__main__':
    main()
