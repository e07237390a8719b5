# String building, words and sorting: the twin of words.orvi. The text is
# built the way Python builds long strings, as pieces joined once (appending
# to it with += here spends most of CPython's time growing and trimming the
# C heap).
import functools

def main():
    NWORDS = 120000
    syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qu"]

    seed = 42
    pieces = []
    i = 0
    while i < NWORDS:
        seed = seed * 16807 % 2147483647
        s = seed
        parts = 1 + s % 3
        s = int(s / 3)
        word = ""
        while parts > 0:
            word += syllables[s % 10]
            s = int(s / 10)
            parts -= 1
        pieces.append(word)
        if i % 12 == 11:
            pieces.append("\n")
        else:
            pieces.append(" ")
        i += 1
    text = "".join(pieces)

    lines = text.split("\n")
    counts = {}
    total_words = 0
    longest = 0
    for line in lines:
        words = line.strip().split(" ")
        if line.strip() == "":
            continue
        for w in words:
            counts[w] = counts.get(w, 0) + 1
            total_words += 1
        l = len(line.replace("qu", "q"))
        if l > longest:
            longest = l


    def more_frequent(a, b):
        ca = counts[a]
        cb = counts[b]
        if ca != cb:
            return -1 if ca > cb else 1
        return -1 if a < b else (1 if a > b else 0)


    distinct = list(counts.keys())
    distinct.sort(key=functools.cmp_to_key(more_frequent))
    report = []
    for w in distinct[0:5]:
        report.append("%-8s%6d" % (w, counts[w]))

    all_words = text.split()
    all_words.sort()
    middle = all_words[int(len(all_words) / 2)]
    checksum = 0
    k = 0
    while k < len(all_words):
        checksum = (checksum * 31 + len(all_words[k]) + all_words[k].find("a") + 2) % 1000000007
        k += 7

    print("words", total_words, len(distinct), longest, all_words[0], middle, all_words[len(all_words) - 1], checksum)
    print("|".join(report))


main()
