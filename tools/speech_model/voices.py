"""Voices, speeds and pitches: which are used in training and which are kept out."""

EN_BASES_TRAIN = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc"]
RU_BASES_TRAIN = ["ru", "ru-lv"]
VARIANTS_TRAIN = ["", "+m1", "+m2", "+m3", "+m4", "+f1", "+f2", "+f3", "+f4"]

# Voices never heard in training (reported separately, no bar).
EN_UNSEEN = ["en-gb-x-gbclan+m7", "en-gb-x-gbcwmd+f5", "en-gb-x-gbclan+m6", "en-gb-x-gbcwmd"]
RU_UNSEEN = ["ru+m7", "ru+f5", "ru-lv+m6", "ru-lv+f5"]

SPEEDS_TRAIN = [120, 135, 150, 165, 185, 205]
PITCHES_TRAIN = [25, 35, 50, 65, 80]
# Held-out speeds and pitches lie between the training values.
SPEEDS_HELD = [142, 175]
PITCHES_HELD = [42, 58]


def train_voices(lang):
    bases = EN_BASES_TRAIN if lang == "en" else RU_BASES_TRAIN
    return [b + v for b in bases for v in VARIANTS_TRAIN]
