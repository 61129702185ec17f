#!/usr/bin/env python3
"""Compares two trees written by scripts/gen-matrix.sh: OLD (before a change)
and NEW (after it), schema by schema and configuration by configuration.

A file counts as identical when it is byte for byte the same. Otherwise the
NEW file is normalised for the one configuration its directory names, and
compared again:
  - assertion anchors (" /* emit: ... */") are removed on both sides;
  - #if blocks (on both sides) on the configuration macros VTOR_PROGRAM_PAGE_SIZE,
    VTOR_WITH_INTERNAL_ASSERTS and VTOR_LOCK_STRATEGY are resolved (the branch of
    this configuration kept, the directives dropped), other #ifs stay;
  - the option macros that select those blocks are dropped from vtor_config.h;
  - VTOR_PROGRAM_PAGE_SIZE and VTOR_BLOCK_SIZE are replaced by their values
    on both sides (a macro and the literal it stands for are the same C).
Prints a summary and every file that still differs (SHOW_DIFFS=n also shows
the first n differences); exits 1 if any does."""
import difflib
import os
import re
import sys

CONFIG_NAMES = ("VTOR_PROGRAM_PAGE_SIZE", "VTOR_WITH_INTERNAL_ASSERTS", "VTOR_LOCK_STRATEGY")
LOCKS = {"none": 0, "mtx": 1, "pthread": 2, "spin": 3}
OPTIONS_START = "/* Options the runtime was generated with"


def drop_options(lines):
    """vtor_config.h without the option macros' block (up to its empty line)."""
    for i, line in enumerate(lines):
        if line.startswith(OPTIONS_START):
            j = i
            while j < len(lines) and lines[j].rstrip("\r") != "":
                j += 1
            return lines[:i] + lines[j + 1:]
    return lines


def values_of(config_dir, lines):
    lock, page, asserts = re.match(r"lock-(\w+)\.page-(\d+)\.asserts-(on|off)$", config_dir).groups()
    v = {"VTOR_PROGRAM_PAGE_SIZE": int(page), "VTOR_WITH_INTERNAL_ASSERTS": 1 if asserts == "on" else 0,
         "VTOR_LOCK_STRATEGY": LOCKS[lock]}
    v.update({"VTOR_LOCK_" + k.upper(): n for k, n in LOCKS.items()})
    return v


def evaluate(cond, values):
    """The value of a directive's condition if it only uses configuration macros, else None."""
    names = set(re.findall(r"[A-Za-z_]\w*", cond))
    if not names or not names & set(CONFIG_NAMES) or not names <= set(values):
        return None
    expr = re.sub(r"\b(\d+)U\b", r"\1", cond).replace("&&", " and ").replace("||", " or ")
    expr = re.sub(r"!(?!=)", " not ", expr)
    return bool(eval(expr, {}, dict(values)))


def resolve(lines, values):
    out = []
    stack = []  # per open #if: (is_config, branch_taken, live_now)
    live = lambda: all(s[2] for s in stack)
    for line in lines:
        m = re.match(r"\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$", line)
        if m:
            kw, rest = m.group(1), m.group(2).strip()
            rest = re.sub(r"/\*.*?\*/", "", rest).strip()
            if kw in ("if", "ifdef", "ifndef"):
                val = evaluate(rest, values) if kw == "if" else None
                if val is None:
                    stack.append((False, True, True))
                    if live():
                        out.append(line)
                else:
                    stack.append((True, val, val))
                continue
            if kw == "elif" and stack and stack[-1][0]:
                is_cfg, taken, _ = stack.pop()
                val = evaluate(rest, values)
                now = (not taken) and bool(val)
                stack.append((True, taken or now, now))
                continue
            if kw == "else" and stack and stack[-1][0]:
                is_cfg, taken, _ = stack.pop()
                stack.append((True, True, not taken))
                continue
            if kw == "endif" and stack:
                is_cfg = stack.pop()[0]
                if not is_cfg and live():
                    out.append(line)
                continue
        if live():
            out.append(line)
    return out


def macro_values(lines):
    v = {}
    for line in lines:
        m = re.match(r"#define (VTOR_PROGRAM_PAGE_SIZE|VTOR_BLOCK_SIZE)\s+(\S+)", line)
        if m:
            v[m.group(1)] = m.group(2)
    return v


def normalise(lines, macros):
    out = []
    for line in lines:
        line = re.sub(r" /\* emit: [^*]* \*/", "", line)
        if not re.match(r"#define (VTOR_PROGRAM_PAGE_SIZE|VTOR_BLOCK_SIZE)\b", line):
            for name, value in macros.items():
                line = re.sub(r"\b" + name + r"\b", value, line)
        out.append(line)
    return out


def main():
    old_root, new_root = sys.argv[1], sys.argv[2]
    total = same = normalised = 0
    differing = []
    configs = 0
    show = int(os.environ.get("SHOW_DIFFS", "0"))
    for schema in sorted(os.listdir(old_root)):
        for cfg in sorted(os.listdir(os.path.join(old_root, schema))):
            configs += 1
            od, nd = os.path.join(old_root, schema, cfg), os.path.join(new_root, schema, cfg)
            names = sorted(set(os.listdir(od)) | set(os.listdir(nd) if os.path.isdir(nd) else []))
            old_cfg = open(os.path.join(od, "vtor_config.h"), newline="").read().split("\n") \
                if os.path.exists(os.path.join(od, "vtor_config.h")) else []
            macros = macro_values(old_cfg)
            values = values_of(cfg, old_cfg)
            for name in names:
                total += 1
                op, np_ = os.path.join(od, name), os.path.join(nd, name)
                if not os.path.exists(op) or not os.path.exists(np_):
                    differing.append(f"{schema}/{cfg}/{name}: missing on one side")
                    continue
                a, b = open(op, "rb").read(), open(np_, "rb").read()
                if a == b:
                    same += 1
                    continue
                al = resolve(a.decode().split("\n"), values)
                bl = resolve(b.decode().split("\n"), values)
                if name == "vtor_config.h":
                    bl = drop_options(bl)
                al, bl = normalise(al, macros), normalise(bl, macros)
                if al == bl:
                    normalised += 1
                else:
                    differing.append(f"{schema}/{cfg}/{name}")
                    if show > 0:
                        show -= 1
                        sys.stdout.writelines(difflib.unified_diff(
                            [l + "\n" for l in al], [l + "\n" for l in bl], op, np_, n=1))
    print(f"{configs} configurations, {total} files: {same} byte-identical, "
          f"{normalised} identical after normalising anchors and configuration #if blocks, "
          f"{len(differing)} differing")
    for d in differing:
        print("DIFFERS:", d)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
