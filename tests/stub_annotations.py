"""Compares what mypy's stubtest leaves out between a stub file and the
runtime module it describes: parameter and return annotations, data-class
field defaults, and the runtime_checkable and dataclass decorations.

The runtime keeps its annotations as source text, so both sides are compared
as parsed expressions, after spelling typing aliases the builtin way.

    problems = stub_differences(stub_source, module, refined)

`refined` maps (qualname, key) to the annotation text that a stub gives on
purpose where it says more than the runtime (key: a parameter name,
"return" or "annotation" for a field)."""
import ast
import dataclasses

ALIASES = {"Dict": "dict", "List": "list", "Tuple": "tuple"}


class Normalise(ast.NodeTransformer):
    def visit_Constant(self, node):  # a quoted forward reference
        if isinstance(node.value, str):
            return self.visit(ast.parse(node.value, mode="eval").body)
        return node

    def visit_Name(self, node):
        return ast.Name(ALIASES.get(node.id, node.id), ast.Load())

    def visit_Subscript(self, node):
        node = self.generic_visit(node)
        if isinstance(node.value, ast.Name) and node.value.id == "Optional":
            return ast.BinOp(node.slice, ast.BitOr(), ast.Constant(None))
        return node


def parse_annotation(text_or_node):
    node = ast.parse(text_or_node, mode="eval").body if isinstance(text_or_node, str) else text_or_node
    return Normalise().visit(node)


def agrees(runtime, stub):
    """The stub's annotation is the runtime's, or fills in type arguments that
    the runtime leaves out (a bare `dict` in the runtime, `dict[str, Any]` in the stub)."""
    if ast.dump(runtime) == ast.dump(stub):
        return True
    if isinstance(runtime, ast.Name) and isinstance(stub, ast.Subscript):
        return isinstance(stub.value, ast.Name) and stub.value.id == runtime.id
    if isinstance(runtime, ast.BinOp) and isinstance(stub, ast.BinOp):
        return agrees(runtime.left, stub.left) and agrees(runtime.right, stub.right)
    if isinstance(runtime, ast.Subscript) and isinstance(stub, ast.Subscript):
        def parts(s):
            return s.slice.elts if isinstance(s.slice, ast.Tuple) else [s.slice]
        return (agrees(runtime.value, stub.value) and len(parts(runtime)) == len(parts(stub))
                and all(agrees(r, s) for r, s in zip(parts(runtime), parts(stub))))
    return False


def stub_differences(stub_source, module, refined):
    """What the stub says differently from `module`, one line each."""
    problems = []
    checked = 0
    for node in ast.parse(stub_source).body:
        if isinstance(node, ast.ClassDef):
            check_class(refined, node, getattr(module, node.name), problems)
            checked += 1
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            check_function(refined, node.name, node, getattr(module, node.name), problems)
            checked += 1
    if not checked:
        problems.append("the stub declares no function or class")
    return problems


def check_annotation(refined, qualname, key, runtime_text, stub_node, problems):
    if stub_node is None:
        problems.append(f"{qualname}: {key} has no annotation in the stub")
        return
    expected = refined.get((qualname, key))
    if expected is not None:
        if ast.unparse(stub_node) != expected:
            problems.append(f"{qualname}: {key} is {ast.unparse(stub_node)}, expected {expected}")
        return
    if runtime_text is None:  # unannotated at runtime: the stub says what the body accepts
        return
    if not agrees(parse_annotation(runtime_text), parse_annotation(stub_node)):
        problems.append(f"{qualname}: {key} is {ast.unparse(stub_node)} in the stub, {runtime_text!r} at runtime")


def check_function(refined, qualname, node, runtime, problems):
    if isinstance(runtime, (classmethod, staticmethod)):
        runtime = runtime.__func__
    annotations = runtime.__annotations__
    args = node.args
    for i, arg in enumerate(args.posonlyargs + args.args + args.kwonlyargs):
        if i == 0 and arg.arg in ("self", "cls") and "." in qualname:
            continue
        check_annotation(refined, qualname, arg.arg, annotations.get(arg.arg), arg.annotation, problems)
    check_annotation(refined, qualname, "return", annotations.get("return"), node.returns, problems)


def decorator_names(node):
    return {ast.unparse(d.func if isinstance(d, ast.Call) else d) for d in node.decorator_list}


def check_class(refined, node, cls, problems):
    name = node.name
    bases = [ast.unparse(b.value if isinstance(b, ast.Subscript) else b) for b in node.bases] or ["object"]
    if bases != [b.__name__ for b in cls.__bases__]:
        problems.append(f"{name}: bases {bases} in the stub, {cls.__bases__} at runtime")
    decorators = decorator_names(node)
    if ("runtime_checkable" in decorators) != bool(getattr(cls, "_is_runtime_protocol", False)):
        problems.append(f"{name}: runtime_checkable differs")
    if ("dataclass" in decorators) != dataclasses.is_dataclass(cls):
        problems.append(f"{name}: dataclass differs")
    fields = {f.name: f for f in dataclasses.fields(cls)} if dataclasses.is_dataclass(cls) else {}
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            check_function(refined, f"{name}.{item.name}", item, vars(cls)[item.name], problems)
        elif isinstance(item, ast.AnnAssign) and item.target.id in fields:
            field = fields[item.target.id]
            check_annotation(refined, f"{name}.{field.name}", "annotation", field.type, item.annotation, problems)
            check_field_default(name, field, item.value, problems)


def check_field_default(class_name, field, value, problems):
    where = f"{class_name}.{field.name}"
    if value is None:
        if field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING:
            problems.append(f"{where}: has a default at runtime, none in the stub")
    elif isinstance(value, ast.Call):  # field(default_factory=...)
        factory = {k.arg: ast.unparse(k.value) for k in value.keywords}.get("default_factory")
        if getattr(field.default_factory, "__name__", None) != factory:
            problems.append(f"{where}: default factory {factory} in the stub, {field.default_factory} at runtime")
    else:
        default = ast.literal_eval(value)
        if type(default) is not type(field.default) or default != field.default:
            problems.append(f"{where}: default {default!r} in the stub, {field.default!r} at runtime")
