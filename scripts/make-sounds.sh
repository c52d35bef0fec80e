#!/usr/bin/env bash
# Synthesizes the board's 49 demo effects into OUT_DIR/1.mp3 ... OUT_DIR/49.mp3.
#
# Every effect is made from nothing with sox (tones, noise, plucks, envelopes, pitch bends,
# filters, echoes) and encoded by LAME with its defaults, so the board plays out of the box
# without sample files from anywhere. Each file is 0.4 to 3 s long, peaks near -3 dBFS and is
# 44100 Hz stereo, except three that keep the decoder honest: 13 (22050 Hz mono),
# 28 (44100 Hz mono) and 47 (22050 Hz stereo).
#
# Usage: make-sounds.sh OUT_DIR
# Does nothing when all 49 files exist and are newer than this script. Output is repeatable:
# the same script gives the same files.
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")
count=49

# Length of each effect in seconds, by effect number; all different, so that no two files
# can be mistaken for each other.
dur=(0
    1.00 1.90 1.30 0.70 2.60 1.84 1.50 1.20 2.45 0.90
    1.42 0.60 1.05 2.66 2.75 2.90 1.96 3.00 1.76 2.50
    1.34 1.15 1.62 2.80 2.70 0.80 2.85 1.25 1.80 2.40
    2.10 0.40 0.95 2.20 2.00 2.55 0.85 2.25 1.10 2.05
    2.30 2.15 2.96 1.55 1.46 1.38 2.35 1.70 1.66)

# Sample rate and channels of the encoded file, by effect number.
format() {
    case $1 in
    13) echo "22050 1" ;;
    28) echo "44100 1" ;;
    47) echo "22050 2" ;;
    *) echo "44100 2" ;;
    esac
}

die() {
    echo "make-sounds.sh: $*" >&2
    exit 1
}

# ---------------------------------------------------------------------------------------------
# Building blocks. Intermediate files are 32-bit .sox files at 44100 Hz, mono unless a helper
# says otherwise. -R makes noise and dither repeatable from run to run.

SR=44100

# n OUT EFFECT...: synthesizes a mono file from nothing.
n() {
    local o=$1
    shift
    sox -R -V1 -n -r $SR -c 1 -b 32 "$o" "$@"
}

# fx IN OUT EFFECT...: runs IN through effects into OUT.
fx() {
    local i=$1 o=$2
    shift 2
    sox -R -V1 "$i" "$o" "$@"
}

# cat_ OUT IN...: plays the inputs one after the other.
cat_() {
    local o=$1
    shift
    sox -R -V1 "$@" "$o"
}

# mix OUT [-v GAIN] IN ...: mixes the inputs (same channel count) into OUT.
mix() {
    local o=$1
    shift
    sox -R -V1 -m "$@" "$o"
}

# sil OUT SECONDS: mono silence.
sil() { n "$1" trim 0 "$2"; }

# at OUT IN SECONDS: IN delayed by SECONDS of silence.
at() { fx "$2" "$1" pad "$3"; }

# pan OUT IN LEFT RIGHT: a mono file placed in stereo with the given channel gains.
pan() { fx "$2" "$1" remix "1v$3" "1v$4"; }

# vowel V: equalizer peaks that make a buzz sound like the vowel V (a e i o u m).
vowel() {
    case $1 in
    a) echo "equalizer 800 2q 14 equalizer 1250 2q 10 equalizer 2600 3q 6" ;;
    e) echo "equalizer 500 2q 12 equalizer 1800 2q 12 equalizer 2600 3q 6" ;;
    i) echo "equalizer 320 2q 12 equalizer 2300 2q 14 equalizer 3000 3q 8" ;;
    o) echo "equalizer 520 2q 14 equalizer 880 2q 10 equalizer 2500 3q 4" ;;
    u) echo "equalizer 350 2q 14 equalizer 720 2q 8 lowpass 1500" ;;
    m) echo "equalizer 260 2q 12 lowpass 700" ;;
    esac
}

# voice OUT SECONDS F0 VOWEL [EFFECT...]: a voiced sound, F0 a pitch or a sweep "from:to".
# Sweeps here are linear (":"): sox 14.4's exponential sweep ("/") downwards turns sawtooth,
# square and triangle waves into a flat offset.
voice() {
    local o=$1 d=$2 f=$3 v=$4
    shift 4
    # shellcheck disable=SC2046
    n "$o" synth "$d" sawtooth "$f" gain -24 highpass 90 $(vowel "$v") lowpass 4500 "$@"
}

# noise OUT SECONDS COLOUR SKIP [EFFECT...]: a stretch of noise; SKIP picks another stretch
# of the repeatable noise, so that layered noises do not cancel or repeat.
noise() {
    local o=$1 d=$2 c=$3 s=$4
    shift 4
    n "$o" synth "$(awk "BEGIN{print $d+$s}")" "$c" trim "$s" gain -6 "$@"
}

# burst OUT SECONDS LOW HIGH [SKIP [EFFECT...]]: a band-limited noise burst that dies away.
burst() {
    local o=$1 d=$2 lo=$3 hi=$4 s=${5:-0}
    shift 4
    [ $# -gt 0 ] && shift
    noise "$o" "$d" whitenoise "$s" sinc "$lo-$hi" fade l 0 "$d" "$d" "$@"
}

# ring OUT SECONDS F1 F2 ...: struck metal, inharmonic partials decaying together.
ring() {
    local o=$1 d=$2 args=() f
    shift 2
    args=(synth "$d" sine "$1")
    shift
    for f in "$@"; do args+=(synth "$d" sine mix "$f"); done
    n "$o" "${args[@]}" gain -20 fade l 0.002 "$d" "$d"
}

# vibrato SECONDS RATE CENTS: bend triples for a vibrato of +-CENTS/2 at RATE per second.
vibrato() {
    awk -v d="$1" -v r="$2" -v c="$3" 'BEGIN {
        h = 0.5 / r; printf "0,%g,%g", c / 2, h / 2; t = h / 2; s = -1
        while (t + h < d) { printf " 0,%g,%g", s * c, h; t += h; s = -s }
    }'
}

# applause OUT SECONDS RATES SKIP: stereo applause, one clapper per rate (claps per second),
# spread across the stereo field.
applause() {
    local o=$1 d=$2 rates=$3 s=$4 i=0 r parts=()
    for r in $rates; do
        i=$((i + 1))
        noise "c$i.sox" "$d" whitenoise "$(awk "BEGIN{print $s+$i*0.31}")" \
            sinc 700-9000 synth exp amod "$r" 0 "$((i * 13 % 100))" 4 12
        # shellcheck disable=SC2046
        pan "p$i.sox" "c$i.sox" $(awk -v i="$i" 'BEGIN{l=(i*37%10)/10; print 0.3+l*0.7, 1-l*0.7}')
        parts+=("p$i.sox")
    done
    mix "$o" "${parts[@]}"
}

# ---------------------------------------------------------------------------------------------
# The effects. Each writes x.sox in its own working folder.

# 1: a scornful "tsk tsk... hmph".
e1() {
    burst k.sox 0.03 2500 9000 0.1
    sil g1.sox 0.11
    sil g2.sox 0.16
    voice h.sox 0.6 "190:120" m fade q 0.04 0.6 0.3 tremolo 9 20
    noise b.sox 0.6 pinknoise 0.3 lowpass 1500 fade q 0.02 0.6 0.4 vol 0.25
    mix hm.sox h.sox b.sox
    cat_ x.sox k.sox g1.sox k.sox g2.sox hm.sox
}

# 2: a whip cracks twice, a man grunts after each.
e2() {
    noise w.sox 0.22 pinknoise 0.5 sinc 700-5000 fade p 0.2 0.22 0.02
    burst c.sox 0.05 1500 12000 0.2 gain 6
    voice u.sox 0.32 "170:105" u overdrive 12 fade q 0.02 0.32 0.2
    voice a.sox 0.4 "190:110" a overdrive 10 fade q 0.02 0.4 0.25
    sil g.sox 0.08
    sil p.sox 0.2
    cat_ x.sox w.sox c.sox g.sox u.sox p.sox w.sox c.sox g.sox a.sox
}

# 3: a DJ scratching a record back and forth.
e3() {
    n r.sox synth 1.3 sawtooth 180 synth 1.3 square mix 271 gain -18 lowpass 3500 \
        bend -f 80 0,1200,.07 0,-1900,.1 0,1500,.06 0,-1500,.12 .05,1900,.08 0,-1400,.1 \
        0,1100,.05 0,-1400,.09 .06,1700,.07 0,-1700,.15 \
        tremolo 7.5 70
    noise s.sox 1.3 whitenoise 0.7 sinc 1500-6000 tremolo 15 90 vol 0.15
    mix x.sox r.sox s.sox
}

# 4: a burp.
e4() {
    voice x.sox 0.7 "105:70" o lowpass 900 tremolo 26 70 overdrive 8 fade q 0.03 0.7 0.35
}

# 5: snoring, rattling in and whistling out.
e5() {
    noise i.sox 1.1 brownnoise 0 lowpass 700 synth exp amod 31 0 0 20 20 fade h 0.6 1.1 0.25
    voice v.sox 1.1 62 o lowpass 500 fade h 0.6 1.1 0.25 vol 0.7
    mix in.sox i.sox v.sox
    noise o.sox 0.8 pinknoise 0.2 sinc 400-1800 equalizer 1100 4q 12 fade h 0.2 0.8 0.5 vol 0.5
    sil g.sox 0.1
    cat_ x.sox in.sox g.sox o.sox g.sox in.sox
}

# 6: a brawl: punches landing, grunts.
e6() {
    n t.sox synth 0.18 sine 95:40 gain -6 fade l 0 0.18 0.18
    burst s.sox 0.06 150 3500 0.4
    mix p.sox t.sox s.sox
    voice h.sox 0.2 "210:150" a overdrive 15 fade q 0.01 0.2 0.12
    voice o.sox 0.3 "150:95" u overdrive 10 fade q 0.01 0.3 0.2
    at p1.sox p.sox 0.3
    at p2.sox p.sox 0.52
    at p3.sox p.sox 1.05
    at p4.sox p.sox 1.22
    at h1.sox h.sox 0.36
    at o1.sox o.sox 1.3
    mix x.sox -v 1 p.sox -v 0.8 p1.sox -v 1 p2.sox -v 0.7 p3.sox -v 1 p4.sox \
        -v 0.6 h1.sox -v 0.7 o1.sox
}

# 7: a sneeze, "ah... ah... choo!".
e7() {
    voice a1.sox 0.3 "300:360" a fade h 0.1 0.3 0.08
    voice a2.sox 0.38 "330:460" a fade h 0.15 0.38 0.06
    sil g.sox 0.1
    burst c.sox 0.4 1500 9000 0.9
    voice u.sox 0.3 "420:280" u fade l 0 0.3 0.3 vol 0.5
    mix ch.sox c.sox u.sox
    cat_ x.sox a1.sox g.sox a2.sox g.sox ch.sox
}

# 8: a sword drawn from its sheath: a scrape rising to a ring.
e8() {
    noise s.sox 0.55 whitenoise 0.3 sinc 2500-9000 tremolo 43 60 fade t 0.4 0.55 0.05
    ring r.sox 0.8 2810 4133 5587 7020
    at r1.sox r.sox 0.45
    mix x.sox s.sox r1.sox
}

# 9: a busy tone: 425 Hz, 0.35 s on, 0.35 s off.
e9() {
    n x.sox synth 0.35 sine 425 gain -6 fade t 0.005 0.35 0.005 pad 0 0.35 repeat 3
}

# 10: a fart.
e10() {
    n x.sox synth 0.9 square 95:62 gain -20 lowpass 420 tremolo 19 45 \
        bend -f 50 0.1,180,.15 0,-420,.4 overdrive 6 fade q 0.02 0.9 0.35
}

# 11: the dating show's "light on": a swoosh up and a bright chime.
e11() {
    n w.sox synth 0.25 sine 300:1500 gain -14 fade h 0.1 0.25 0.1
    ring b1.sox 1.1 1047 2094 3141
    ring b2.sox 1.0 1319 2638
    ring b3.sox 0.9 1568 3136 4704
    ring b4.sox 0.8 2093 4186
    at d1.sox b1.sox 0.2
    at d2.sox b2.sox 0.3
    at d3.sox b3.sox 0.4
    at d4.sox b4.sox 0.5
    mix x.sox w.sox d1.sox d2.sox d3.sox d4.sox
}

# 12: a gun being cocked: click, slide, clack.
e12() {
    burst c1.sox 0.025 2000 7000 1.1
    ring m1.sox 0.06 3300 5100
    mix k1.sox c1.sox m1.sox
    noise s.sox 0.14 whitenoise 1.3 sinc 1000-5000 fade t 0.02 0.14 0.03 vol 0.4
    burst c2.sox 0.05 1200 6000 1.5 gain 4
    ring m2.sox 0.1 2400 3900
    mix k2.sox c2.sox m2.sox
    sil g.sox 0.07
    cat_ x.sox k1.sox g.sox s.sox k2.sox
}

# 13: a dog barking "woof woof, woof".
e13() {
    voice b.sox 0.17 "560:330" a overdrive 25 fade q 0.01 0.17 0.1
    burst r.sox 0.1 400 3000 1.7 vol 0.4
    mix w.sox b.sox r.sox
    sil g1.sox 0.14
    sil g2.sox 0.3
    fx w.sox w2.sox pitch -150
    cat_ x.sox w.sox g1.sox w2.sox g2.sox w.sox
}

# 14: a drum roll swelling into a big hit with a cymbal.
e14() {
    noise r.sox 1.9 whitenoise 0 sinc 180-8000 synth exp amod 17 0 0 6 14 fade t 1.7 1.9 0.02
    n b.sox synth 0.8 sine 110:42 gain -3 fade l 0 0.8 0.8
    burst h.sox 0.15 80 5000 2.1
    noise y.sox 0.75 whitenoise 2.3 sinc 4000-14000 fade l 0 0.75 0.75 vol 0.5
    mix hit.sox b.sox h.sox y.sox
    at hit1.sox hit.sox 1.9
    mix x.sox -v 0.8 r.sox -v 1 hit1.sox
}

# 15: a male ghost moaning "ooooOOOooo".
e15() {
    # shellcheck disable=SC2046
    voice x.sox 2.75 135 u bend -f 80 0.3,500,0.7 0.2,-300,0.5 0,-400,0.8 \
        bend -f 80 $(vibrato 2.75 4.5 50) tremolo 2.5 30 fade h 0.6 2.75 0.8 reverb 80
}

# 16: a female ghost wailing.
e16() {
    # shellcheck disable=SC2046
    n v.sox synth 2.9 sine 640 synth 2.9 triangle mix 1283 gain -14 \
        bend -f 80 0.2,700,0.6 0.3,-400,0.4 0.1,-900,0.9 bend -f 80 $(vibrato 2.9 6 70) \
        fade h 0.5 2.9 0.9 echo 0.8 0.6 180 0.3 reverb 70
    fx v.sox x.sox lowpass 4000
}

# 17: a long yawn.
e17() {
    voice v.sox 1.95 215 a bend -f 60 0.05,450,0.5 0.3,-950,0.9 lowpass 2200 \
        fade h 0.35 1.95 0.7
    noise b.sox 1.95 pinknoise 0.4 lowpass 2500 fade h 0.4 1.95 0.8 vol 0.3
    mix x.sox v.sox b.sox
}

# 18: cheering crowd with applause, "woo!" and "yeah!".
e18() {
    applause a.sox 3.0 "6.1 7.3 8.2 9.7 10.9 11.6 6.8 8.9" 0.4
    voice w1.sox 0.9 "320:480" u bend 0.3,300,0.3 fade h 0.1 0.9 0.4
    voice w2.sox 0.8 "420:600" o fade h 0.1 0.8 0.4
    voice w3.sox 1.0 "250:330" a fade h 0.1 1.0 0.5
    at v1.sox w1.sox 0.2
    at v2.sox w2.sox 0.9
    at v3.sox w3.sox 1.5
    pan s1.sox v1.sox 0.8 0.4
    pan s2.sox v2.sox 0.3 0.9
    pan s3.sox v3.sox 0.6 0.6
    mix c.sox s1.sox s2.sox s3.sox
    mix y.sox -v 1 a.sox -v 0.7 c.sox
    fx y.sox x.sox fade h 0.3 3.0 0.6
}

# 19: a machine gun firing a long burst.
e19() {
    burst s.sox 0.07 100 9000 0.5
    n t.sox synth 0.07 sine 80:40 gain -4 fade l 0 0.07 0.07
    mix shot.sox s.sox t.sox
    fx shot.sox x.sox pad 0 0.018 repeat 17 echo 0.8 0.5 90 0.25
}

# 20: intense applause, many pairs of hands.
e20() {
    applause a.sox 2.5 "7.1 8.3 9.4 10.2 11.8 12.7 13.3 7.9 9.1 10.6 12.1 14.2" 1.1
    fx a.sox x.sox fade h 0.08 2.5 0.5
}

# 21: a scream.
e21() {
    # shellcheck disable=SC2046
    voice v.sox 1.34 1050 a bend -f 80 0,350,0.15 0.5,-700,0.6 \
        bend -f 80 $(vibrato 1.34 7 60) overdrive 12 gain -8 highpass 500 fade q 0.04 1.34 0.5
    noise b.sox 1.34 pinknoise 0.6 sinc 1500-6000 fade q 0.04 1.34 0.5 vol 0.25
    mix x.sox v.sox b.sox
}

# 22: a sly snicker, "heh-heh-heh".
e22() {
    voice v.sox 1.15 "390:300" e synth exp amod 6.3 0 0 12 16 fade q 0 1.15 0.3
    noise b.sox 1.15 pinknoise 0.8 sinc 1000-6000 synth exp amod 6.3 0 0 12 16 vol 0.3
    mix x.sox v.sox b.sox
}

# 23: a crowd gasping "ooooh!".
e23() {
    local f i=0 parts=()
    for f in 170 215 265 330 395; do
        i=$((i + 1))
        voice "o$i.sox" 1.6 "$f" o bend -f 60 0.1,450,0.35 0.2,-800,0.8 fade h 0.15 1.6 0.7
        parts+=("o$i.sox")
    done
    mix x.sox "${parts[@]}"
}

# 24: a hotline: dialling, ringing out, then a wobbly boing.
e24() {
    local pair parts=() i=0
    sil g.sox 0.06
    for pair in 941:1336 770:1209 941:1336 697:1209 697:1336 852:1477; do
        i=$((i + 1))
        n "d$i.sox" synth 0.12 sine "${pair%:*}" synth 0.12 sine mix "${pair#*:}" gain -8 \
            fade t 0.005 0.12 0.005
        parts+=("d$i.sox" g.sox)
    done
    sil p.sox 0.15
    n r.sox synth 0.8 sine 450 gain -8 fade t 0.01 0.8 0.01
    # shellcheck disable=SC2046
    n b.sox synth 0.6 sine 160:330 synth 0.6 triangle mix 322:660 gain -14 \
        bend -f 80 $(vibrato 0.6 9 300) fade l 0 0.6 0.6
    cat_ x.sox "${parts[@]}" p.sox r.sox p.sox b.sox
}

# 25: an ambulance siren, two tones alternating.
e25() {
    n hi.sox synth 0.45 square 960 gain -20 lowpass 3200 fade t 0.01 0.45 0.01
    n lo.sox synth 0.45 square 770 gain -20 lowpass 3200 fade t 0.01 0.45 0.01
    cat_ x.sox hi.sox lo.sox hi.sox lo.sox hi.sox lo.sox
}

# 26: a single gunshot echoing away.
e26() {
    burst s.sox 0.3 60 11000 0.15
    n t.sox synth 0.3 sine 85:32 gain -3 fade l 0 0.3 0.3
    mix b.sox s.sox t.sox
    fx b.sox x.sox pad 0 0.5 reverb 45 50 100 echo 0.8 0.6 230 0.3
}

# 27: an eerie flute sliding down a tritone.
e27() {
    # shellcheck disable=SC2046
    n f.sox synth 2.85 sine 659 synth 2.85 triangle mix 1319 gain -14 \
        bend -f 80 0.7,-300,0.4 0.3,-300,0.5 0.2,100,0.3 bend -f 80 $(vibrato 2.85 5.5 40) \
        fade h 0.25 2.85 0.8
    noise b.sox 2.85 pinknoise 1.9 sinc 1500-5000 fade h 0.25 2.85 0.8 vol 0.08
    mix y.sox f.sox b.sox
    fx y.sox x.sox echo 0.8 0.7 260 0.35 reverb 90
}

# 28: a man coughing three times.
e28() {
    voice v.sox 0.07 140 a overdrive 20
    burst c.sox 0.22 300 3500 0.3
    mix k.sox v.sox c.sox
    fx k.sox k2.sox vol 0.8 pitch 80
    fx k.sox k3.sox vol 0.6 pitch -60
    at b.sox k2.sox 0.36
    at c3.sox k3.sox 0.66
    mix x.sox k.sox b.sox c3.sox
}

# 29: a woman's soft "mmm".
e29() {
    voice x.sox 1.8 265 m bend -f 60 0.1,300,0.5 0.2,-550,0.8 tremolo 4 20 fade h 0.3 1.8 0.7
}

# 30: a gong struck once, humming and beating.
e30() {
    ring g.sox 2.4 98 161 227 283 359 431 512
    fx g.sox x.sox bend -f 25 0.1,-25,1.5 tremolo 2.3 25 lowpass 2500
}

# 31: a temple bell.
e31() {
    ring b.sox 2.1 261 523 622 784 1046 1308 1395
    fx b.sox x.sox tremolo 3.1 15 reverb 40
}

# 32: a quick, dutiful peck.
e32() {
    burst p.sox 0.03 1000 7000 0.25
    n c.sox synth 0.06 sine 900:2300 gain -10 fade q 0.01 0.06 0.04
    mix x.sox p.sox c.sox
}

# 33: a girl's two kisses, "mwah, mwah".
e33() {
    voice m.sox 0.13 330 m fade h 0.05 0.13 0.02 vol 0.4
    burst p.sox 0.04 1500 8000 0.35
    n c.sox synth 0.1 sine 1400:2900 gain -10 fade q 0.01 0.1 0.07
    mix pc.sox p.sox c.sox
    cat_ k.sox m.sox pc.sox
    fx k.sox k2.sox pitch 150
    sil g.sox 0.2
    cat_ x.sox k.sox g.sox k2.sox
}

# 34: a few people clapping politely.
e34() {
    local t i=0 parts=()
    for t in 0 0.27 0.56 0.7 0.98 1.21 1.45 1.62 1.9; do
        i=$((i + 1))
        burst "c$i.sox" 0.05 "$((800 + i * 97 % 600))" 6000 "0.$i" pad "$t"
        parts+=(-v "0.$((5 + i * 3 % 5))" "c$i.sox")
    done
    mix x.sox "${parts[@]}"
}

# 35: a sword fight: blades clashing among several fighters.
e35() {
    local row i=0 parts=()
    for row in 0:1870:2640:3950:0.8:0.4 0.3:2230:3310:4770:0.3:0.9 0.75:1650:2480:3720:0.7:0.6 \
        0.95:2480:3530:5190:0.4:0.8 1.4:1980:2920:4460:0.9:0.3 1.6:2140:3270:4880:0.5:0.7; do
        IFS=: read -r t f1 f2 f3 l r <<<"$row"
        i=$((i + 1))
        ring "r$i.sox" 0.4 "$f1" "$f2" "$f3"
        burst "s$i.sox" 0.03 2000 10000 "0.$i"
        mix "h$i.sox" "r$i.sox" "s$i.sox"
        fx "h$i.sox" "d$i.sox" pad "$t"
        pan "c$i.sox" "d$i.sox" "$l" "$r"
        parts+=("c$i.sox")
    done
    mix x.sox "${parts[@]}"
}

# 36: a crowd laughing.
e36() {
    local row i=0 parts=()
    for row in 150:a:4.6:0:0.8:0.4 205:o:5.3:0.15:0.4:0.9 260:a:5.9:0.3:0.9:0.5 \
        320:e:6.4:0.1:0.5:0.8 390:a:5.1:0.45:0.7:0.7; do
        IFS=: read -r f v r t l rr <<<"$row"
        i=$((i + 1))
        voice "v$i.sox" 2.1 "$f:$((f * 4 / 5))" "$v" synth exp amod "$r" 0 0 15 15 \
            fade h 0.1 2.1 0.6 pad "$t"
        pan "p$i.sox" "v$i.sox" "$l" "$rr"
        parts+=("p$i.sox")
    done
    mix x.sox "${parts[@]}"
}

# 37: a pistol, two sharp shots.
e37() {
    burst s.sox 0.12 300 13000 0.75
    n t.sox synth 0.1 sine 140:60 gain -6 fade l 0 0.1 0.1
    mix b.sox s.sox t.sox
    sil g.sox 0.3
    cat_ y.sox b.sox g.sox b.sox
    fx y.sox x.sox echo 0.8 0.6 120 0.3
}

# 38: a crow flapping past, cawing twice.
e38() {
    voice c.sox 0.3 "650:520" a overdrive 30 gain -10 highpass 400 equalizer 1600 2q 8 \
        fade q 0.02 0.3 0.15
    fx c.sox c2.sox pitch -120 pad 0.5
    noise w.sox 2.25 pinknoise 2.5 lowpass 900 synth exp amod 4.3 0 0 20 10 \
        fade h 0.5 2.25 0.9
    mix x.sox -v 1 c.sox -v 1 c2.sox -v 0.6 w.sox
}

# 39: a child shouting "ya! ya-a!".
e39() {
    voice a.sox 0.3 "470:620" a fade q 0.02 0.3 0.12
    voice b.sox 0.5 "520:430" a bend -f 60 0.15,300,0.1 fade q 0.02 0.5 0.2
    sil g.sox 0.2
    cat_ x.sox a.sox g.sox b.sox
}

# 40: a child crying "waa... waa... waa".
e40() {
    voice w.sox 0.55 530 a bend -f 60 0.05,250,0.1 0.1,-600,0.28 tremolo 7 35 \
        fade h 0.08 0.55 0.2
    noise s.sox 0.14 pinknoise 1.2 sinc 1500-7000 fade h 0.07 0.14 0.07 vol 0.4
    fx w.sox w2.sox pitch 60
    cat_ x.sox w.sox s.sox w2.sox s.sox w.sox
}

# 41: an evil laugh, "mwa-ha-ha-ha".
e41() {
    voice v.sox 2.1 "125:85" a synth exp amod 4.1 0 0 10 14 overdrive 6 lowpass 2600 \
        fade q 0.02 2.1 0.5
    fx v.sox x.sox pad 0 0.2 reverb 70 60 100
}

# 42: a heartbeat, "lub-dub", three times.
e42() {
    n l.sox synth 0.13 sine 62:42 gain -3 fade l 0 0.13 0.13 lowpass 300
    n d.sox synth 0.1 sine 75:50 gain -6 fade l 0 0.1 0.1 lowpass 300
    sil g1.sox 0.15
    sil g2.sox 0.42
    cat_ x.sox l.sox g1.sox d.sox g2.sox l.sox g1.sox d.sox g2.sox l.sox g1.sox d.sox
}

# 43: an evening news fanfare: rising brass and a held chord.
e43() {
    local f i=0 parts=()
    for f in 392 523 659 784; do
        i=$((i + 1))
        n "b$i.sox" synth 0.25 sawtooth "$f" synth 0.25 sawtooth mix "$((f * 2))" gain -20 \
            lowpass 2500 fade t 0.02 0.25 0.05
        parts+=("b$i.sox")
    done
    n c.sox synth 1.9 sawtooth 262 synth 1.9 sawtooth mix 330 synth 1.9 sawtooth mix 392 \
        synth 1.9 sawtooth mix 523 gain -22 lowpass 2200 tremolo 5 10 fade t 0.03 1.9 0.7
    cat_ y.sox "${parts[@]}" c.sox
    fx y.sox x.sox reverb 40
}

# 44: counting in English, "one, two, three, four, five", as sung syllables.
e44() {
    voice s1.sox 0.22 "260:230" a fade q 0.02 0.22 0.1
    voice s2.sox 0.22 "250:220" u fade q 0.02 0.22 0.1
    voice s3.sox 0.22 "245:215" i fade q 0.02 0.22 0.1
    voice s4.sox 0.22 "240:210" o fade q 0.02 0.22 0.1
    voice s5.sox 0.3 "235:170" a fade q 0.02 0.3 0.15
    sil g.sox 0.08
    cat_ x.sox s1.sox g.sox s2.sox g.sox s3.sox g.sox s4.sox g.sox s5.sox
}

# 45: a baby giggling.
e45() {
    voice v.sox 1.4 "610:540" a bend -f 60 0.2,250,0.3 0.3,-400,0.5 \
        synth exp amod 8.3 0 0 15 12 fade h 0.05 1.4 0.4
    noise b.sox 1.4 pinknoise 1.6 sinc 2000-7000 synth exp amod 8.3 0 0 15 12 vol 0.2
    mix x.sox v.sox b.sox
}

# 46: glass smashing and shards tinkling down.
e46() {
    local row i=0 parts=()
    burst c.sox 0.35 1200 14000 1.9
    pan cs.sox c.sox 0.8 0.8
    parts+=(cs.sox)
    for row in 0.05:4210:0.9:0.3 0.12:5630:0.3:0.9 0.2:3370:0.7:0.5 0.31:6880:0.5:0.7 \
        0.42:4790:0.9:0.4 0.55:6120:0.4:0.8 0.7:3910:0.8:0.3 0.86:5270:0.3:0.7 \
        1.0:7320:0.6:0.6 1.12:4460:0.7:0.4; do
        IFS=: read -r t f l r <<<"$row"
        i=$((i + 1))
        ring "r$i.sox" 0.18 "$f" "$((f * 27 / 10))"
        fx "r$i.sox" "d$i.sox" pad "$t"
        pan "s$i.sox" "d$i.sox" "$l" "$r"
        parts+=(-v 0.6 "s$i.sox")
    done
    mix x.sox "${parts[@]}"
}

# 47: a helicopter flying past, left to right.
e47() {
    noise r.sox 2.35 brownnoise 0.9 lowpass 600 synth exp amod 11 0 0 8 12
    n b.sox synth 2.35 sawtooth 46 gain -12 lowpass 300 synth exp amod 11 0 0 8 12
    n w.sox synth 2.35 sine 1750 gain -30 bend -f 25 1.2,-120,0.8
    mix m.sox -v 1 r.sox -v 0.8 b.sox -v 0.5 w.sox
    fx m.sox f.sox fade h 0.9 2.35 1.0
    # The rotor moves from the left to the right as it flies by.
    fx f.sox l.sox fade t 0 2.35 2.35
    fx f.sox rr.sox reverse fade t 0 2.35 2.35 reverse
    mix y.sox -v 0.6 f.sox -v 0.8 l.sox
    mix z.sox -v 0.6 f.sox -v 0.8 rr.sox
    sox -R -V1 -M y.sox z.sox x.sox
}

# 48: a dopey big-brother chuckle, "huh-huh-huh".
e48() {
    voice v.sox 1.7 "155:130" o synth exp amod 3.4 0 0 20 12 lowpass 1800 fade q 0.02 1.7 0.4
    noise b.sox 1.7 pinknoise 2.2 lowpass 2000 synth exp amod 3.4 0 0 20 12 vol 0.25
    mix x.sox v.sox b.sox
}

# 49: "zuo ren yao hou dao dian" (be a decent person) as six sung syllables on their tones.
e49() {
    voice s1.sox 0.24 "250:160" o fade q 0.02 0.24 0.1
    voice s2.sox 0.24 "170:235" e fade q 0.02 0.24 0.1
    voice s3.sox 0.24 "260:170" a fade q 0.02 0.24 0.1
    voice s4.sox 0.24 "255:165" o fade q 0.02 0.24 0.1
    voice s5.sox 0.24 "250:160" a fade q 0.02 0.24 0.1
    voice s6.sox 0.34 165 i bend -f 60 0,-250,0.12 0,500,0.18 fade q 0.02 0.34 0.1
    sil g.sox 0.05
    cat_ x.sox s1.sox g.sox s2.sox g.sox s3.sox g.sox s4.sox g.sox s5.sox g.sox s6.sox
}

# ---------------------------------------------------------------------------------------------

# make_one N WORK OUT_DIR: synthesizes effect N and encodes it into OUT_DIR/N.mp3.
make_one() {
    local num=$1 work=$2 out=$3 rate ch d
    read -r rate ch <<<"$(format "$num")"
    d=${dur[$num]}
    mkdir -p "$work/$num"
    cd "$work/$num"
    "e$num"
    # Effects made of sharp cracks and knocks get their quieter parts lifted, so that the
    # peak does not leave the rest of the effect faint.
    local lift=()
    case $num in
    1 | 2 | 6 | 13 | 14 | 26 | 35 | 37 | 41 | 44 | 45 | 46)
        lift=(compand "0.002,0.15" "6:-70,-70,-40,-22,-15,-9,0,-5" 0 -90 0.002)
        ;;
    esac
    # No DC, exact length, a short fade so nothing clicks at the end, peak at -3 dBFS, and the
    # file's own rate and channels.
    sox -R -V1 x.sox -r "$rate" -c "$ch" -b 16 final.wav gain -n -6 highpass 20 "${lift[@]}" \
        pad 0 3 trim 0 "$d" gain -n -3 fade h 0 "$d" 0.03
    lame --quiet final.wav "$out/.$num.mp3.part"
    mv -f "$out/.$num.mp3.part" "$out/$num.mp3"
}

if [ "${1:-}" = "--one" ]; then
    [ $# -eq 4 ] || die "usage: make-sounds.sh --one N WORK OUT_DIR"
    make_one "$2" "$3" "$4"
    exit 0
fi

[ $# -eq 1 ] || die "usage: make-sounds.sh OUT_DIR"
out=$1

for tool in sox lame; do
    command -v "$tool" >/dev/null 2>&1 ||
        die "'$tool' is not installed; it is needed to make the demo sounds (apt-get install $tool)"
done

up_to_date=1
for ((i = 1; i <= count; i++)); do
    if [ ! -f "$out/$i.mp3" ] || [ ! "$out/$i.mp3" -nt "$self" ]; then
        up_to_date=0
        break
    fi
done
if [ $up_to_date -eq 1 ]; then
    exit 0
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/clapdeck-sounds.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Two effects at a time; the longest ones first so that the two workers finish together.
if ! seq 1 $count | awk -v d="${dur[*]}" 'BEGIN{split(d, a, " ")} {print a[$1 + 1], $1}' |
    sort -rn | cut -d' ' -f2 |
    xargs -P 2 -I{} bash "$self" --one {} "$work" "$out"; then
    die "making the demo sounds failed"
fi
echo "make-sounds.sh: wrote $count effects to $out"
