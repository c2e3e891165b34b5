#!/usr/bin/env python3
"""One type name, one meaning: no type name is declared in two voxmerin::
namespaces across the public headers (the set that the all-headers build
compiles together, cmake/AllHeaders.cmake).

    check_type_names.py <root> <header list>

The list holds one header path (relative to <root>) a line. Every struct,
class, union, enum, alias (`using X = ...`, typedef) and VOXMERIN_JSON_ENUM
declared at namespace scope under voxmerin counts; types nested in a class
do not. Fails listing each clashing name with its namespaces and headers.
"""

import re
import sys
from collections import defaultdict

SKIPPED = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
    r'|^[ \t]*#(?:\\\n|[^\n])*',
    re.S | re.M)

TOKEN = re.compile(
    r'(?P<ns>\bnamespace\s+(?P<nsname>[A-Za-z_][\w:]*)?\s*\{)'
    r'|(?P<ext>\bextern\s*"C(?:\+\+)?"\s*\{)'
    r'|(?P<open>\{)|(?P<close>\})'
    r'|(?P<friend>\bfriend\s+(?:struct|class|union)\s+\w+)'
    r'|(?P<jsonenum>\bVOXMERIN_JSON_ENUM(?:_SNAKE)?\s*\(\s*(?P<jname>\w+))'
    r'|(?P<enum>\benum\s+(?:class\s+|struct\s+)?(?P<ename>\w+)\s*(?=[:;{]))'
    r'|(?P<rec>\b(?:struct|class|union)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\s*\([^)]*\)\s*)?'
    r'(?P<rname>\w+)\s*(?:final\s*)?(?=[;{]|:(?!:)))'
    r'|(?P<alias>\busing\s+(?P<aname>\w+)\s*(?:\[\[[^\]]*\]\]\s*)?=)'
    r'|(?P<typedef>\btypedef\b[^;{]*?\b(?P<tname>\w+)\s*;)')


def strip(text):
    # Keep the extern "C" braces recognisable: blank other strings only.
    text = text.replace('extern "C++"', 'extern "C"')
    parts = text.split('extern "C"')
    return 'extern "C"'.join(SKIPPED.sub(lambda m: '' if m.group(0).lstrip().startswith('#') else ' ', p)
                             for p in parts)


def declarations(text):
    """(name, namespace) of every type declared at namespace scope."""
    scopes = []  # ('ns', name) | ('ext', '') | ('other', '')
    for m in TOKEN.finditer(strip(text)):
        if m.group('ns'):
            scopes.append(('ns', m.group('nsname') or '(anonymous)'))
        elif m.group('ext'):
            scopes.append(('ext', ''))
        elif m.group('open'):
            scopes.append(('other', ''))
        elif m.group('close'):
            if scopes:
                scopes.pop()
        elif m.group('friend'):
            continue
        else:
            if any(kind == 'other' for kind, _ in scopes):
                continue
            namespace = '::'.join(name for kind, name in scopes if kind == 'ns')
            if namespace == 'voxmerin' or namespace.startswith('voxmerin::'):
                name = m.group('jname') or m.group('ename') or m.group('rname') or m.group('aname') or m.group('tname')
                yield name, namespace


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, listing = sys.argv[1], sys.argv[2]
    where = defaultdict(lambda: defaultdict(set))
    with open(listing, encoding='utf-8') as f:
        headers = [line.strip() for line in f if line.strip()]
    for header in headers:
        with open(f'{root}/{header}', encoding='utf-8', errors='replace') as f:
            for name, namespace in declarations(f.read()):
                where[name][namespace].add(header)
    clashes = sorted(name for name, spaces in where.items() if len(spaces) > 1)
    for name in clashes:
        print(f'type name declared in {len(where[name])} namespaces: {name}')
        for namespace in sorted(where[name]):
            print(f'  {namespace}::{name}  ({", ".join(sorted(where[name][namespace]))})')
    if clashes:
        print(f'{len(clashes)} type name(s) mean two things; give each its own name')
        return 1
    print(f'type names: {len(where)} names in {len(headers)} headers, each in one namespace')
    return 0


if __name__ == '__main__':
    sys.exit(main())
