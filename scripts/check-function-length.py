#!/usr/bin/env python3
"""Lists functions longer than a limit (default 80 lines) in the given folders' C++ files.

A function is a brace block opened by a line that reads as a signature (a parenthesised list,
not a control statement, a lambda or an initialiser); its length runs from the signature line to
the closing brace. Exits 1 when any function is longer than the limit.
"""
import pathlib
import re
import sys

CONTROL = re.compile(r'^\s*(\}?\s*else\b|if\b|for\b|while\b|switch\b|catch\b|do\b|try\b)')
NOT_FUNCTION = re.compile(r'\b(namespace|struct|class|enum|union)\b|=\s*\{$|\]\s*\(|\[[^\]]*\]\s*\{')


def strip(line):
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(\\.|[^'\\])*'", "''", line)
    return line.split('//')[0]


def long_functions(path, limit):
    lines = path.read_text(encoding='utf-8', errors='replace').splitlines()
    depth = 0
    start = None  # (line index, depth at which the function's brace opened)
    signature = []
    found = []
    for index, raw in enumerate(lines):
        line = strip(raw)
        text = line.strip()
        if start is None and text and not CONTROL.match(text):
            signature.append((index, text))
            signature = signature[-4:]
        opens = line.count('{')
        closes = line.count('}')
        if start is None and opens > closes and text.endswith('{'):
            joined = ' '.join(t for _, t in signature)
            if ')' in joined and not CONTROL.match(text) and not NOT_FUNCTION.search(text):
                first = next((i for i, t in signature if '(' in t), index)
                start = (first, depth)
        depth += opens - closes
        if start is not None and depth <= start[1]:
            length = index - start[0] + 1
            if length > limit:
                found.append((start[0] + 1, length, lines[start[0]].strip()))
            start = None
            signature = []
        if text.endswith(';') or text.endswith('}'):
            signature = []
    return found


def main():
    limit = 80
    args = sys.argv[1:]
    if args and args[0].startswith('--limit='):
        limit = int(args.pop(0).split('=', 1)[1])
    status = 0
    for folder in args:
        for path in sorted(pathlib.Path(folder).rglob('*')):
            if path.suffix not in ('.h', '.cpp'):
                continue
            for line, length, text in long_functions(path, limit):
                print(f'{path}:{line}: {length} lines: {text}')
                status = 1
    if status == 0:
        print(f'function length: none over {limit} lines in {", ".join(args)}')
    return status


if __name__ == '__main__':
    sys.exit(main())
