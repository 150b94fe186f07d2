#!/usr/bin/python3
"""Reference figures of the noise statistics, computed once with numpy.

Writes noise_stats_ref.txt beside this script.  Each case is one line
"case <name> <key>=<value> ..." describing the frame (the C++ test builds the
same frame from it), followed by lines "<name> <field> <values...>".

Frame: x[n] = dc + sum_i A_i cos(2 pi f_i n / N + p_i) + noise * (u_n - 0.5),
u_n = s_n / 2^32 with s_(n+1) = (1664525 s_n + 1013904223) mod 2^32 from
s_0 = seed (u_0 uses the first step), rounded half to even unless quantise=0.
A case with white=<dB> adds, in place of the uniform noise, noise that is
white by construction: a line on every bin of the N-point spectrum, each of
the same power, together 10^(dB/10) of a full-scale sine's (a DC level and
a line at N/2 for bins 0 and N/2; for bins 1..N/2-1 a cosine whose phase is
2 pi u_k, u_k taken from the generator above in bin order, turned a quarter
turn from the tone's where a tone lies on that bin so their powers add).

The figures follow the definition: windowed spectrum / N times sqrt(2) / full
scale; fundamental from the largest magnitude above the DC width; optional
fractional refinement by interpolating the window kernel; levels as L2 norms
over bin regions widened by the kernel mask through two real transforms and
the 2^-52 threshold, divided by the window gain.  SNR's noise is the whole
band's: the power outside DC, the fundamental and the harmonics, per bin,
times all N bins.  SINAD's noise and distortion: that whole band's noise,
plus what the harmonics' regions outside DC's and the fundamental's hold
above the noise's power per bin there (nothing when they hold less).
"""
import os
import numpy as np

RECT, BARTLETT, BLACKMAN, HAMMING, HANNING, KAISER, COSSUM = 1, 2, 3, 4, 5, 6, 7
GUARD = {BARTLETT: 40, BLACKMAN: 20, HANNING: 20, COSSUM: 10}
THRESH = {RECT: 0.0, HANNING: 1e-5, HAMMING: 1e-5, KAISER: 1e-5, COSSUM: 0.0}
EPS = 2.0 ** -52
# The 7-term minimum-sidelobe cosine sum.
COSSUM7 = (0.2712203605850388, 0.4334446123274422, 0.2180041228929303, 0.06578534329560609,
           0.01076186730534183, 0.0007700127105808265, 1.368088305992921e-05)


def lcg(seed, count):
    s = seed
    u = np.empty(count)
    for i in range(count):
        s = (1664525 * s + 1013904223) % 2 ** 32
        u[i] = s / 2.0 ** 32
    return u


def white_lines(N, tones, white, full_scale, seed):
    # Every bin's power p = 10^(white/10) / N of a full-scale sine's: a
    # cosine of amplitude a on bin k reads a / (sqrt(2) fs) in bins k and
    # N - k, a level d in bin 0 reads d sqrt(2) / fs.
    p = 10 ** (white / 10) / N
    n = np.arange(N)
    x = np.full(N, full_scale * np.sqrt(p / 2))
    x += full_scale * np.sqrt(p / 2) * np.cos(np.pi * n)
    phases = 2 * np.pi * lcg(seed, N // 2 - 1)
    on_bin = {int(f): ph for f, a, ph in tones if f == int(f)}
    for k in range(1, N // 2):
        ph = on_bin[k] + np.pi / 2 if k in on_bin else phases[k - 1]
        x += full_scale * np.sqrt(2 * p) * np.cos(2 * np.pi * k * n / N + ph)
    return x


def frame(N, tones, dc, noise, seed, quantise, white=None, full_scale=None):
    n = np.arange(N)
    x = np.full(N, float(dc))
    for f, a, p in tones:
        x += a * np.cos(2 * np.pi * f * n / N + p)
    if white is not None:
        x += white_lines(N, tones, white, full_scale, seed)
    elif noise:
        s = seed
        u = np.empty(N)
        for i in range(N):
            s = (1664525 * s + 1013904223) % 2 ** 32
            u[i] = s / 2.0 ** 32
        x += noise * (u - 0.5)
    return np.rint(x) if quantise else x


def kaiser_refused(N, alpha):
    # The Kaiser window is not made when 0.5 |alpha| (N - 1) exceeds 308: its
    # factors stay 1.
    return 0.5 * abs(np.float32(alpha)) * (N - 1) > 308


def cossum_kernel(N):
    # Built directly: a_k / (2 a0) with alternating signs at bins k and N - k.
    K = np.zeros(N, complex)
    a = np.array(COSSUM7)
    K[0] = a[0]
    for k in range(1, len(a)):
        K[k] = K[N - k] = (-1) ** k * a[k] / 2
    return K * (1.0 / a[0])


def window(wt, N, alpha=1.0):
    n = np.arange(N)
    c = np.cos(2 * np.pi * n / (N - 1))
    if wt == KAISER:
        assert kaiser_refused(N, alpha), 'only the refused Kaiser window is modelled'
        return np.ones(N)
    if wt == COSSUM:
        return np.fft.ifft(cossum_kernel(N)).real * N
    return {RECT: np.ones(N), HANNING: 0.5 - 0.5 * c, HAMMING: 0.54 - 0.46 * c}[wt]


def leveldb(v):
    return 55555.0 if v <= 0 else 20 * np.log10(v)


def fold(N, F):
    c = 2 * F / N
    t = np.trunc(c)
    s = 1 if t % 2 == 0 else -1
    return ((1 - s) / 2 + s * (c - t)) / 2


def stats(x, wt, nh, dcw, hw, mn, mx, alpha=1.0):
    N = len(x)
    H = N // 2
    fs = (mx - mn) / 2
    bits = int(np.rint(mx - mn)).bit_length() - 1  # halvings until <= 1
    w = window(wt, N, alpha)
    if wt == RECT:
        K = np.zeros(N, complex)
        K[0] = 1
        gain = 1.0
    elif wt == COSSUM:
        K = cossum_kernel(N)
        gain = np.linalg.norm(K)
    else:
        K = np.fft.fft(w) / N
        gain = np.linalg.norm(K)
    X = np.fft.fft(x * w) / N * np.sqrt(2) / fs
    wmask = np.abs(K) > THRESH[wt]

    mag = np.abs(X[:H]).copy()
    S = dcw + 1
    fund = S + int(np.argmax(mag[S:H]))
    G = min(max(GUARD.get(wt, 0), hw), fund)
    mag[fund - G:min(fund + G + 1, H)] = 0
    spur = S + int(np.argmax(mag[S:H]))
    FF = float(fund)
    if wt > RECT:
        T = int(wmask.sum())
        h = (T - 1) // 2
        # A kernel mask of fewer than three bins leaves nothing to compare.
        if T >= 3 and T <= spur and fund - h >= 0 and fund + h <= N - 1:
            U = 4 * nh
            L = T * U
            s = np.zeros(L)
            s[:T] = np.fft.irfft(K[np.nonzero(wmask)[0]][:T // 2 + 1], T)
            Q = np.roll(np.fft.fft(s), -(L // 2))
            P = Q.reshape(T, U).T
            Xn = np.zeros(T, complex)
            Xn[:2 * h + 1] = X[fund - h:fund + h + 1]
            score = np.abs(P * Xn[None, :]).sum(axis=1)
            FF = fund + (U / 2 - int(np.argmax(score))) / U

    F = int(np.floor(FF))
    frac = FF - F
    z = X[F + 1]
    g = (0.0 if z.real == 0 else np.arctan(z.imag / z.real)) - np.pi * frac
    corr = (np.sin(2 * np.pi * frac + g) - np.sin(g)) * 2.0 ** (bits - 2) / np.pi / FF

    hb = [int(np.rint(fold(N, (i + 2) * FF) * N)) for i in range(nh)]
    fb = int(np.rint(FF))

    wsig = np.fft.irfft(wmask[:H + 1].astype(float), N)

    def mark(m, c, wd):
        for i in range(max(c - wd, 0), c + wd + 1):
            if i < N:
                m[i] = 1
                m[(N - i) % N] = 1

    def region(m):
        return np.fft.fft(np.fft.irfft(m[:H + 1], N) * wsig).real >= EPS

    P = np.abs(X) ** 2

    def norm(m):
        return np.sqrt(np.sum(P[region(m)]))

    r = {}
    r['FundBinFractional'] = [FF]
    r['FundBin'] = [fb]
    r['HarmonicBins'] = hb
    r['Harmonics'] = [leveldb(abs(X[b])) + 3.01 for b in hb]
    r['SFDRBin'] = [spur]
    r['SFDR'] = [leveldb(abs(X[spur])) + 3.01]
    r['DataMean'] = [-np.mean(x)]
    r['DCDataOffset'] = [-np.mean(x) + corr]
    m = np.zeros(N)
    mark(m, fb, hw)
    r['Fundamental'] = [leveldb(norm(m) / gain)]
    m = np.zeros(N)
    mark(m, 0, dcw)
    mark(m, fb, hw)
    m[0] = m[fb] = m[(N - fb) % N] = 1
    dc_and_tone = region(m)
    m = np.zeros(N)
    for b in hb:
        mark(m, b, hw)
    thd = leveldb(norm(m) / gain)
    mark(m, 0, dcw)  # the harmonics' marks stay
    mark(m, fb, hw)
    lines = region(m)
    noise_bins = int((~lines).sum())
    if noise_bins:
        density = np.sum(P[~lines]) / noise_bins
        whole_band = density * N
        harmonic = lines & ~dc_and_tone
        excess = np.sum(P[harmonic]) - density * int(harmonic.sum())
        sinad = whole_band + max(excess, 0.0)
    else:
        whole_band = 0.0
        sinad = np.sum(P[~dc_and_tone])
    r['SINAD'] = [-leveldb(np.sqrt(sinad) / gain)]
    r['ENOB'] = [(r['SINAD'][0] - 1.76) / 6.02]
    r['THD'] = [thd]
    r['SNR'] = [-leveldb(np.sqrt(whole_band) / gain)]
    r['IntNoiseFloor'] = [-r['SNR'][0]]
    r['AvgNoise'] = [leveldb(np.sqrt(10 ** (-r['SNR'][0] / 10) / H)) if r['SNR'][0] != -55555 else 0.0]
    return r


# name, window, N, harmonics, dc width, harmonic width, min, max, tones (bin, amplitude, phase), dc, noise, seed
# (the cosine-sum cases use 7 terms; the Kaiser case an Alpha of 1.0, for which the window is refused)
CASES = [
    ('rect_on_bin', RECT, 1024, 5, 3, 3, -32767, 32767,
     [(64, 16384, 0.3), (128, 163.84, 1.1), (192, 40, -0.7)], 100, 16, 12345),
    ('hann_fractional', HANNING, 1024, 5, 3, 3, -32767, 32767,
     [(41.3, 12000, 0.5), (82.6, 120, 0.2), (123.9, 30, 2.0)], -37, 8, 777),
    ('hann_loopback_16', HANNING, 1024, 7, 3, 3, -32767, 32767,
     [(1024 * 1000 / 48000, 4095, -np.pi / 2)], 0, 0, 0),
    ('rect_loopback_16', RECT, 1024, 7, 3, 3, -32767, 32767,
     [(1024 * 1000 / 48000, 4095, -np.pi / 2)], 0, 0, 0),
    ('hamming_24bit', HAMMING, 2048, 6, 2, 4, -8388607, 8388607,
     [(300.55, 2000000, 0.9), (601.1, 4000, 0.1), (901.65, 900, 1.3)], 1500, 64, 4242),
    ('hann_high_harmonics', HANNING, 512, 5, 3, 3, -32767, 32767,
     [(70.2, 20000, 0.0), (140.4, 200, 0.4), (210.6, 100, 0.8), (280.8, 50, 1.2)], 5, 4, 99),
    ('cossum7_loopback_16', COSSUM, 1024, 7, 3, 3, -32767, 32767,
     [(1024 * 1000 / 48000, 4095, -np.pi / 2)], 0, 0, 0),
    ('cossum7_harmonics_24bit', COSSUM, 2048, 7, 3, 3, -8388607, 8388607,
     [(2048 * 1000 / 44100, 1048320, 0.4), (2 * 2048 * 1000 / 44100, 10483.2, 1.0),
      (3 * 2048 * 1000 / 44100, 1048.32, 2.1)], 40, 3, 2024),
    ('kaiser_refused', KAISER, 1024, 7, 3, 3, -32767, 32767,
     [(341 + 1 / 3, 12000, 0.6)], 2.75, 0, 0),
    # Known by construction (the test holds its figures against the closed
    # form): a -6 dBFS tone on bin 64, harmonics at -70 and -80 dBFS, white
    # noise of -100 dBFS, unquantised.
    ('rect_known_white', RECT, 1024, 5, 3, 3, -32767, 32767,
     [(64, 32767 * 10 ** (-6 / 20), 0.3), (128, 32767 * 10 ** (-70 / 20), 1.1),
      (192, 32767 * 10 ** (-80 / 20), -0.7)], 0, 0, 31337),
]
# Cases with noise that is white by construction (dB of a full-scale sine),
# measured unquantised.
WHITE = {'rect_known_white': -100.0}
TERMS = {COSSUM: 7}
ALPHA = {KAISER: 1.0}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'noise_stats_ref.txt')
    with open(out, 'w') as f:
        f.write('# generated by gen_noise_stats.py\n')
        for name, wt, N, nh, dcw, hw, mn, mx, tones, dc, noise, seed in CASES:
            tone_text = ','.join('%r:%r:%r' % (b, a, p) for b, a, p in tones)
            extra = ''.join(' %s=%r' % (k, v[wt]) for k, v in (('terms', TERMS), ('alpha', ALPHA)) if wt in v)
            white = WHITE.get(name)
            if white is not None:
                extra += ' white=%r quantise=0' % white
            f.write('case %s window=%d n=%d harmonics=%d dcwidth=%d harmwidth=%d min=%r max=%r '
                    'tones=%s dc=%r noise=%r seed=%d%s\n' % (name, wt, N, nh, dcw, hw, float(mn), float(mx),
                                                              tone_text, float(dc), float(noise), seed, extra))
            x = frame(N, tones, dc, noise, seed, white is None, white, (mx - mn) / 2)
            r = stats(x, wt, nh, dcw, hw, mn, mx, ALPHA.get(wt, 1.0))
            for key, vals in r.items():
                f.write('%s %s %s\n' % (name, key, ' '.join('%.17g' % v for v in vals)))


if __name__ == '__main__':
    main()
