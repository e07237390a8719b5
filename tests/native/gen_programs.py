#!/usr/bin/env python3
"""Random programs of the compiled language, for the differential test.

Every program is well typed (each variable and function keeps one kind,
integer or boolean) and ends: while loops count a fresh counter up to a
small bound, ranges are short, and every function takes a depth first and
passes a smaller one on every call, stopping at 0. Remainders by values the
program computes may be zero at run time; such a program ends with the
interpreter's report, which the compiled program must give too.

    gen_programs.py SEED            prints the program of that seed
"""
import random
import sys

INT, BOOL = "int", "bool"


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.lines = []
        self.indent = 0
        self.counter = 0
        self.functions = []  # (name, [param kinds], return kind)

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def emit(self, text):
        self.lines.append("  " * self.indent + text)

    # ---- expressions -------------------------------------------------------

    def int_literal(self):
        r = self.r.random()
        if r < 0.7:
            return str(self.r.randint(0, 20))
        if r < 0.85:
            return str(self.r.randint(0, 100000))
        if r < 0.95:
            return str(self.r.choice([9223372036854775807, 4294967296, 65536, 3037000500]))
        return "(-" + str(self.r.randint(1, 50)) + ")"

    def expr(self, kind, scope, depth, fn_ctx):
        names = [n for n, k in scope if k == kind]
        if depth <= 0 or self.r.random() < 0.25:
            if names and self.r.random() < 0.7:
                return self.r.choice(names)
            return self.int_literal() if kind == INT else self.r.choice(["true", "false"])
        d = depth - 1
        if kind == INT:
            c = self.r.random()
            if c < 0.45:
                op = self.r.choice(["+", "-", "*", "+", "-"])
                return f"({self.expr(INT, scope, d, fn_ctx)} {op} {self.expr(INT, scope, d, fn_ctx)})"
            if c < 0.6:
                # Mostly a divisor that cannot be zero; sometimes one that may be.
                # Only names whose value the compiler cannot know (loop
                # counters, the depth) make a divisor that may be zero: a
                # zero the compiler can see is passed over with a warning.
                varying = [n for n, k in scope if k == INT and n.startswith(("w", "i", "d"))]
                if varying and self.r.random() < 0.25:
                    divisor = f"({self.r.choice(varying)} - {self.r.randint(0, 3)})"
                else:
                    divisor = str(self.r.choice([1, 2, 3, 5, 7, 10, -3, 1000]))
                return f"({self.expr(INT, scope, d, fn_ctx)} % {divisor})"
            if c < 0.7:
                return f"-{self.expr(INT, scope, d, fn_ctx)}"
            if c < 0.85:
                call = self.call(INT, scope, d, fn_ctx)
                if call:
                    return call
            if c < 0.9:
                return f"({self.expr(INT, scope, d, fn_ctx)} and {self.expr(INT, scope, d, fn_ctx)})"
            if c < 0.95:
                return f"({self.expr(INT, scope, d, fn_ctx)} or {self.expr(INT, scope, d, fn_ctx)})"
            return f"+{self.expr(INT, scope, d, fn_ctx)}"
        c = self.r.random()
        if c < 0.45:
            op = self.r.choice(["==", "!=", "<", "<=", ">", ">="])
            k = INT if self.r.random() < 0.85 else BOOL
            return f"({self.expr(k, scope, d, fn_ctx)} {op} {self.expr(k, scope, d, fn_ctx)})"
        if c < 0.6:
            return f"not {self.expr(BOOL, scope, d, fn_ctx)}"
        if c < 0.75:
            op = self.r.choice(["and", "or", "&&", "||"])
            return f"({self.expr(BOOL, scope, d, fn_ctx)} {op} {self.expr(BOOL, scope, d, fn_ctx)})"
        if c < 0.85:
            call = self.call(BOOL, scope, d, fn_ctx)
            if call:
                return call
        if c < 0.92:
            return f"!{self.expr(BOOL, scope, d, fn_ctx)}"
        # Comparisons of a boolean with an integer: never equal, never ordered.
        op = self.r.choice(["==", "!=", "<", ">="])
        return f"({self.expr(INT, scope, d, fn_ctx)} {op} {self.expr(BOOL, scope, d, fn_ctx)})"

    def call(self, kind, scope, depth, fn_ctx):
        # In main: any function, with a small depth. In a function: any
        # function (itself included), with a smaller depth.
        choices = [f for f in self.functions if f[2] == kind]
        if fn_ctx is not None:
            choices = [f for f in choices if f[0] in fn_ctx["callable"]]
            if fn_ctx["calls"] >= 2:
                return None
        if not choices:
            return None
        name, params, _ = self.r.choice(choices)
        if fn_ctx is None:
            first = str(self.r.randint(0, 4))
        else:
            fn_ctx["calls"] += 1
            first = "d - 1"
        args = [first] + [self.expr(k, scope, min(depth, 1), None if fn_ctx is None else
                                    dict(fn_ctx, calls=99)) for k in params[1:]]
        if self.r.random() < 0.1:
            args.append(self.expr(INT, scope, 0, None))  # extra argument, never evaluated
        return f"{name}({', '.join(args)})"

    # ---- statements --------------------------------------------------------

    def block(self, scope, depth, fn_ctx, loops, count=None):
        scope = list(scope)
        for _ in range(count if count is not None else self.r.randint(1, 4)):
            self.statement(scope, depth, fn_ctx, loops)

    def statement(self, scope, depth, fn_ctx, loops):
        c = self.r.random()
        ints = [n for n, k in scope if k == INT and not n.startswith(("w", "i", "d"))]
        bools = [n for n, k in scope if k == BOOL]
        if c < 0.2:
            kind = INT if self.r.random() < 0.75 else BOOL
            name = self.fresh("v" if kind == INT else "b")
            self.emit(f"let {name} = {self.expr(kind, scope, 3, fn_ctx)}")
            scope.append((name, kind))
        elif c < 0.38 and (ints or bools):
            if ints and (not bools or self.r.random() < 0.7):
                name = self.r.choice(ints)
                op = self.r.choice(["=", "+=", "-=", "*=", "%=", "="])
                value = self.expr(INT, scope, 2, fn_ctx)
                if op == "%=":
                    value = str(self.r.choice([2, 3, 7, 1000]))
                self.emit(f"{name} {op} {value}")
            else:
                self.emit(f"{self.r.choice(bools)} = {self.expr(BOOL, scope, 2, fn_ctx)}")
        elif c < 0.55:
            args = []
            for _ in range(self.r.randint(0, 4)):
                a = self.r.random()
                if a < 0.3:
                    args.append('"' + self.r.choice(["x", "sum:", "a b", "", "-", "=>", "\u00e9t\u00e9"]) + '"')
                elif a < 0.75:
                    args.append(self.expr(INT, scope, 2, fn_ctx))
                else:
                    args.append(self.expr(BOOL, scope, 2, fn_ctx))
            word = "say" if self.r.random() < 0.9 else "print"
            # `say (` starts a parenthesized argument list.
            if not args or args[0].startswith("(") or self.r.random() < 0.2:
                self.emit(f"{word}({', '.join(args)})")
            else:
                self.emit(f"{word} {', '.join(args)}")
        elif c < 0.68 and depth > 0:
            self.emit(f"if {self.expr(BOOL, scope, 2, fn_ctx)} {{")
            self.indent += 1
            self.block(scope, depth - 1, fn_ctx, loops)
            self.indent -= 1
            if self.r.random() < 0.5:
                self.emit("} else {")
                self.indent += 1
                self.block(scope, depth - 1, fn_ctx, loops)
                self.indent -= 1
            self.emit("}")
        elif c < 0.78 and depth > 0:
            counter = self.fresh("w")
            bound = self.r.randint(0, 4)
            self.emit(f"let {counter} = 0")
            cond = f"{counter} < {bound}"
            if self.r.random() < 0.3:
                cond += f" and {self.expr(BOOL, scope, 1, fn_ctx)}"
            self.emit(f"while {cond} {{")
            self.indent += 1
            self.emit(f"{counter} += 1")
            self.block(scope + [(counter, INT)], depth - 1, fn_ctx, loops + 1)
            self.indent -= 1
            self.emit("}")
            scope.append((counter, INT))
        elif c < 0.88 and depth > 0:
            var = self.fresh("i")
            shape = self.r.randint(1, 3)
            if shape == 1:
                args = [str(self.r.randint(-1, 4))]
            elif shape == 2:
                a = self.r.randint(-3, 3)
                args = [str(a), str(a + self.r.randint(-1, 4))]
            else:
                a = self.r.randint(-5, 5)
                step = self.r.choice([1, 2, 3, -1, -2, 0])
                args = [str(a), str(a + (self.r.randint(-1, 5) if step >= 0 else -self.r.randint(-1, 5))), str(step)]
            self.emit(f"for {var} in range({', '.join(args)}) {{")
            self.indent += 1
            self.block(scope + [(var, INT)], depth - 1, fn_ctx, loops + 1)
            self.indent -= 1
            self.emit("}")
        elif c < 0.94 and loops > 0:
            self.emit(f"if {self.expr(BOOL, scope, 1, fn_ctx)} {{ {self.r.choice(['break', 'continue'])} }}")
        elif fn_ctx is not None and c < 0.97 and depth < 3:
            self.emit(f"if {self.expr(BOOL, scope, 1, fn_ctx)} {{ return {self.expr(fn_ctx['ret'], scope, 2, fn_ctx)} }}")
        else:
            call = self.call(self.r.choice([INT, BOOL]), scope, 1, fn_ctx)
            if call:
                self.emit(call)

    def function(self, index, count):
        name, params, ret = self.functions[index]
        # Any function may call any other: each call passes a smaller depth.
        callable_names = {f"f{j}" for j in range(count)}
        names = ["d"] + [f"p{k}" for k in range(1, len(params))]
        scope = list(zip(names, params))
        self.emit(f"fn {name}({', '.join(names)}) {{")
        self.indent += 1
        self.emit(f"if d <= 0 {{ return {self.expr(ret, scope, 2, {'callable': set(), 'calls': 9})} }}")
        fn_ctx = {"ret": ret, "callable": callable_names, "calls": 0}
        self.block(scope, 2, fn_ctx, 0, self.r.randint(1, 4))
        self.emit(f"return {self.expr(ret, scope, 2, fn_ctx)}")
        self.indent -= 1
        self.emit("}")

    def program(self):
        count = self.r.randint(0, 3)
        # Signatures first, so that a body can call functions defined after it.
        for i in range(count):
            params = [INT] + [self.r.choice([INT, INT, BOOL]) for _ in range(self.r.randint(0, 2))]
            self.functions.append((f"f{i}", params, INT if self.r.random() < 0.75 else BOOL))
        for i in range(count):
            self.function(i, count)
        self.block([], 3, None, 0, self.r.randint(3, 10))
        return "\n".join(self.lines) + "\n"


def generate(seed):
    return Gen(seed).program()


if __name__ == "__main__":
    print(generate(int(sys.argv[1])), end="")
