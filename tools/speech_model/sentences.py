"""Sentence templates for the speech corpus (English, Russian, mixed).

Texts are lower case without punctuation marks: the model learns words, the
text filters downstream turn spoken punctuation and number words into symbols.
"""
import itertools
import random

EN_NUMBERS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
              "twelve", "fifteen", "twenty", "thirty", "forty", "fifty", "twenty five",
              "one hundred", "two hundred"]
RU_NUMBERS = ["один", "два", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять",
              "десять", "двенадцать", "пятнадцать", "двадцать", "тридцать", "сорок",
              "пятьдесят", "двадцать пять", "сто", "двести"]

EN_TERMS = ["python", "docker", "github", "linux", "the server", "the database", "the api",
            "the compiler", "the pull request", "the branch", "the build", "the config file",
            "the test suite", "the kernel", "the script", "the cache"]
EN_VERBS = ["open", "close", "check", "update", "restart", "deploy", "delete", "build", "test",
            "merge", "review", "install"]
EN_WHEN = ["now", "today", "tomorrow", "later", "again", "please", "right now", "after lunch"]
EN_SUBJ = ["i", "we", "you", "they", "my colleague"]
EN_PUNCT = ["comma", "period", "new line", "question mark"]

RU_TERMS = ["питон", "докер", "гитхаб", "сервер", "базу данных", "ветку", "сборку", "скрипт",
            "конфиг", "тесты", "код", "кэш", "линукс", "компилятор"]
RU_TERMS_LOC = ["питоне", "докере", "гитхабе", "сервере", "линуксе", "джаве", "расте"]
RU_VERBS = ["открой", "закрой", "проверь", "обнови", "перезапусти", "удали", "собери",
            "запусти", "закоммить", "запушь", "смерджи", "установи"]
RU_WHEN = ["сейчас", "сегодня", "завтра", "потом", "снова", "пожалуйста", "прямо сейчас",
           "после обеда"]
RU_SUBJ = ["я", "мы", "ты", "они", "мой коллега"]
RU_PUNCT = ["запятая", "точка", "новая строка", "вопросительный знак"]
RU_THINGS = ["файлов", "строк", "ошибок", "тестов", "минут", "задач"]
EN_THINGS = ["files", "lines", "errors", "tests", "minutes", "tasks"]
MIX_TERMS = ["python", "docker", "github", "linux", "pull request", "commit", "deploy", "api"]


def _en(rng):
    t = rng.randrange(9)
    if t == 0:
        return f"{rng.choice(EN_VERBS)} {rng.choice(EN_TERMS)} {rng.choice(EN_WHEN)}"
    if t == 1:
        return f"{rng.choice(EN_SUBJ)} write code in {rng.choice(['python', 'java', 'rust', 'go'])}"
    if t == 2:
        return f"we have {rng.choice(EN_NUMBERS)} {rng.choice(EN_THINGS)}"
    if t == 3:
        return f"{rng.choice(EN_VERBS)} {rng.choice(EN_TERMS)} {rng.choice(EN_PUNCT)} " \
               f"{rng.choice(EN_VERBS)} {rng.choice(EN_TERMS)}"
    if t == 4:
        return f"push the commit to github {rng.choice(EN_WHEN)}"
    if t == 5:
        return f"{rng.choice(EN_SUBJ)} need {rng.choice(EN_NUMBERS)} {rng.choice(EN_THINGS)} {rng.choice(EN_WHEN)}"
    if t == 6:
        return f"{rng.choice(['start', 'stop'])} recording {rng.choice(EN_WHEN)}"
    if t == 7:
        return f"the build failed on {rng.choice(['linux', 'the server', 'github'])} {rng.choice(EN_PUNCT)}"
    return f"{rng.choice(EN_SUBJ)} {rng.choice(['fixed', 'found', 'broke'])} {rng.choice(EN_TERMS)}"


def _ru(rng):
    t = rng.randrange(10)
    if t == 0:
        return f"{rng.choice(RU_VERBS)} {rng.choice(RU_TERMS)} {rng.choice(RU_WHEN)}"
    if t == 1:
        return f"я пишу на {rng.choice(RU_TERMS_LOC)}"
    if t == 2:
        return f"у нас {rng.choice(RU_NUMBERS)} {rng.choice(RU_THINGS)}"
    if t == 3:
        return f"{rng.choice(RU_VERBS)} {rng.choice(RU_TERMS)} {rng.choice(RU_PUNCT)} " \
               f"{rng.choice(RU_VERBS)} {rng.choice(RU_TERMS)}"
    if t == 4:
        return f"закоммить в гитхаб {rng.choice(RU_WHEN)}"
    if t == 5:
        return rng.choice(["запись", "стоп", "запись стоп", "стоп запись"])
    if t == 6:
        return f"{rng.choice(RU_SUBJ)} {rng.choice(['нашёл', 'починил', 'сломал'])} {rng.choice(RU_TERMS)}"
    if t == 7:
        return f"{rng.choice(['начни', 'останови'])} запись {rng.choice(RU_WHEN)}"
    if t == 8:
        return f"докер {rng.choice(['упал', 'работает', 'собрался'])} {rng.choice(RU_PUNCT)}"
    return f"нужно {rng.choice(RU_NUMBERS)} {rng.choice(RU_THINGS)} {rng.choice(RU_WHEN)}"


def _mixed(rng):
    t = rng.randrange(4)
    if t == 0:
        return f"{rng.choice(RU_VERBS)} {rng.choice(MIX_TERMS)} {rng.choice(RU_WHEN)}"
    if t == 1:
        return f"я пишу на {rng.choice(['python', 'rust', 'java'])}"
    if t == 2:
        return f"открой {rng.choice(MIX_TERMS)} и {rng.choice(RU_VERBS)} {rng.choice(RU_TERMS)}"
    return f"сделай {rng.choice(['pull request', 'commit', 'deploy'])} {rng.choice(RU_WHEN)}"


def make_sentence(rng, kind):
    """kind: 'en', 'ru' or 'mixed' (spoken with a Russian voice, language ru)."""
    return {"en": _en, "ru": _ru, "mixed": _mixed}[kind](rng)


# Templates with so few variants that holding any out would leave its slot
# words unspoken in training ("питоне", "расте" occur nowhere else): their
# sentences are always trained on, never held out.
FEW_VARIANTS = ("я пишу на ",)


def drawn_held_out_texts(seed=20261214, per_kind=40):
    """The sentences drawn for evaluation, before the few-variant ones are taken out."""
    rng = random.Random(seed)
    out = {}
    for kind, n in (("en", per_kind), ("ru", per_kind), ("mixed", per_kind // 2)):
        seen = set()
        # Skip the short fixed phrases (commands, the fixed github line): they
        # appear in training by design.
        while len(seen) < n:
            s = make_sentence(rng, kind)
            if len(s.split()) >= 4 and s not in seen:
                seen.add(s)
        out[kind] = sorted(seen)
    return out


def is_held_out_candidate(text):
    return not text.startswith(FEW_VARIANTS)


def held_out_texts(seed=20261214, per_kind=40):
    """Sentences reserved for evaluation: never spoken in training."""
    return {kind: [t for t in texts if is_held_out_candidate(t)]
            for kind, texts in drawn_held_out_texts(seed, per_kind).items()}


def character_set():
    chars = set(" '")
    for words in (EN_NUMBERS, RU_NUMBERS, EN_TERMS, EN_VERBS, EN_WHEN, EN_SUBJ, EN_PUNCT,
                  RU_TERMS, RU_TERMS_LOC, RU_VERBS, RU_WHEN, RU_SUBJ, RU_PUNCT, RU_THINGS,
                  EN_THINGS, MIX_TERMS):
        for w in words:
            chars.update(w)
    return chars
