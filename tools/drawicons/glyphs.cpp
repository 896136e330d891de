#include "glyphs.h"

#include <cmath>

// Pixel art keeps one row of pixels per line.
// clang-format off

namespace {

const CStamp Pencil = {
    ".....kk.",
    "....kRRk",
    "...kYYk.",
    "..kYYk..",
    ".ktYk...",
    "ktkk....",
    "kk......",
};

const CStamp Magnifier = {
    "..kkk....",
    ".kLLLk...",
    "kLwLLLk..",
    "kLLLLLk..",
    "kLLLLLk..",
    ".kLLLk...",
    "..kkkKk..",
    "......kKk",
    ".......kk",
};

const CStamp Cross = {
    "RR...RR",
    "RRR.RRR",
    ".RRRRR.",
    "..RRR..",
    ".RRRRR.",
    "RRR.RRR",
    "RR...RR",
};

const CStamp Sparkle = {
    "..y..",
    ".yYy.",
    "yYYYy",
    ".yYy.",
    "..y..",
};

const CStamp ArrowRight = {
    "...k....",
    "...kk...",
    "kkkkNk..",
    "kNNNNNk.",
    "kkkkNk..",
    "...kk...",
    "...k....",
};

const CStamp Play = {
    "k.....",
    "kk....",
    "kNk...",
    "kNNk..",
    "kNNNk.",
    "kNNk..",
    "kNk...",
    "kk....",
    "k.....",
};

const CStamp Check = {
    ".....nn",
    "....nn.",
    "n..nn..",
    "nnnn...",
    ".nn....",
};

const CStamp Bubble = {
    ".OOOOO.",
    "OoooooO",
    "OoooooO",
    "OoooooO",
    ".OoOOO.",
    ".OO....",
};

const CStamp LetterA = {
    ".bb.",
    "b..b",
    "b..b",
    "bbbb",
    "b..b",
    "b..b",
};

const CStamp LetterB = {
    "bbb.",
    "b..b",
    "bbb.",
    "b..b",
    "b..b",
    "bbb.",
};

const CStamp LetterZ = {
    "bbbb",
    "...b",
    "..b.",
    ".b..",
    "b...",
    "bbbb",
};

const CStamp MinusBox = {
    "kkkkk",
    "kwwwk",
    "kbbbk",
    "kwwwk",
    "kkkkk",
};

void HLine(CGlyph &glyph, int x0, int x1, int y, char ink)
{
    for (int x = x0; x <= x1; ++x)
        glyph[y][x] = ink;
}

// A sheet of paper with a folded top-right corner.
CGlyph Page()
{
    return Rows({
        "................",
        "..kkkkkkkkk.....",
        "..kpppppppkk....",
        "..kpppppppkgk...",
        "..kpppppppkggk..",
        "..kpppppppkkkkk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kpppppppppppk.",
        "..kkkkkkkkkkkkk.",
        "................",
    });
}

CGlyph OpenFolder()
{
    return Rows({
        "................",
        "................",
        ".kkkk...........",
        "kTTTTk..........",
        "kTTTTTkkkkkkk...",
        "kTTTTTTTTTTTk...",
        "kTTTkkkkkkkkkkkk",
        "kTTTkYYYYYYYYYYk",
        "kTTkYYYYYYYYYYk.",
        "kTTkYYYYYYYYYYk.",
        "kTkYYYYYYYYYYk..",
        "kTkYYYYYYYYYYk..",
        "kkYYYYYYYYYYk...",
        "kkkkkkkkkkkkk...",
        "................",
        "................",
    });
}

CGlyph Floppy()
{
    return Rows({
        "................",
        ".kkkkkkkkkkkkkk.",
        ".kBkwwwwwwwwkBk.",
        ".kBkwwwwwwwwkBk.",
        ".kBkwddddddwkBk.",
        ".kBkwwwwwwwwkBk.",
        ".kBkwddddddwkBk.",
        ".kBkwwwwwwwwkBk.",
        ".kBBkkkkkkkkBBk.",
        ".kBBBBBBBBBBBBk.",
        ".kBBBgggggggBBk.",
        ".kBBBgkkggggBBk.",
        ".kBBBgkkggggBBk.",
        ".kBBBgggggggBBk.",
        ".kkkkkkkkkkkkkk.",
        "................",
    });
}

CGlyph Printer()
{
    return Rows({
        "................",
        "....kkkkkkk.....",
        "....kpppppk.....",
        "....kpdddpk.....",
        "....kpppppk.....",
        ".kkkkkkkkkkkkkk.",
        ".kGGGGGGGGGGGGk.",
        ".kggggggggggNgk.",
        ".kggggggggggggk.",
        ".kddddddddddddk.",
        ".kkkkkkkkkkkkkk.",
        "...kpppppppk....",
        "...kpdddddpk....",
        "...kpppppppk....",
        "...kkkkkkkkk....",
        "................",
    });
}

// Text lines on the page above, for pages that carry writing.
CGlyph WrittenPage()
{
    CGlyph glyph = Page();
    for (int y : {7, 9, 11})
        HLine(glyph, 4, 12, y, 'd');
    HLine(glyph, 4, 8, 3, 'd');
    HLine(glyph, 4, 8, 5, 'd');
    return glyph;
}

} // namespace

std::vector<CGlyph> ToolBarGlyphs()
{
    const CGlyph cut = Rows({
        "................",
        "...Kg......gK...",
        "...Kg......gK...",
        "....Kg....gK....",
        "....Kg....gK....",
        ".....Kg..gK.....",
        "......KggK......",
        ".......kk.......",
        "......RkkR......",
        ".....RR..RR.....",
        "..RRRR....RRRR..",
        ".RR..R....R..RR.",
        ".R...R....R...R.",
        ".RR.RR....RR.RR.",
        "..RRR......RRR..",
        "................",
    });
    const CGlyph copy = Rows({
        "................",
        ".kkkkkkkk.......",
        ".kppppppk.......",
        ".kpddddpk.......",
        ".kppppppk.......",
        ".kpdddkkkkkkkk..",
        ".kppppkppppppk..",
        ".kpdddkpddddpk..",
        ".kppppkppppppk..",
        ".kpdddkpddddpk..",
        ".kkkkkkppppppk..",
        "......kpddddpk..",
        "......kppppppk..",
        "......kpddddpk..",
        "......kkkkkkkk..",
        "................",
    });
    const CGlyph paste = Rows({
        "................",
        "....kkkkk.......",
        ".kkkkgggkkkk....",
        ".kaakkkkkaak....",
        ".kaaaaaaaaak....",
        ".kaaaaaaaaak....",
        ".kaaakkkkkkkkk..",
        ".kaaakpppppppk..",
        ".kaaakpdddddpk..",
        ".kaaakpppppppk..",
        ".kaaakpdddddpk..",
        ".kaaakpppppppk..",
        ".kaaakpdddddpk..",
        ".kkkkkpppppppk..",
        ".....kkkkkkkkk..",
        "................",
    });
    const CGlyph about = Rows({
        "................",
        "...kkkkkkkkk....",
        "..kLLLLLLLLLk...",
        ".kLLLLBBBBLLLk..",
        ".kLLLBBLLBBLLk..",
        ".kLLLLLLLBBLLk..",
        ".kLLLLLLBBLLLk..",
        ".kLLLLLBBLLLLk..",
        ".kLLLLLLLLLLLk..",
        ".kLLLLLBBLLLLk..",
        "..kLLLLLLLLLk...",
        "...kkkLLkkkk....",
        ".....kLk........",
        "....kLk.........",
        "....kk..........",
        "................",
    });
    return {Page(), OpenFolder(), Floppy(), cut, copy, paste, Printer(), about};
}

std::vector<CGlyph> MenuGlyphs()
{
    std::vector<CGlyph> glyphs;

    // Window manager: a window listing windows.
    CGlyph manager = Blank();
    Window(manager, 1, 1, 14, 12);
    HLine(manager, 2, 13, 2, 'B');
    HLine(manager, 1, 14, 3, 'k');
    for (int y : {5, 7, 9, 11}) {
        manager[y][3] = 'B';
        HLine(manager, 5, 12, y, 'd');
    }
    glyphs.push_back(manager);

    CGlyph cascade = Blank();
    Window(cascade, 0, 0, 10, 9);
    Window(cascade, 3, 3, 10, 9);
    Window(cascade, 6, 6, 10, 9);
    glyphs.push_back(cascade);

    CGlyph tile = Blank();
    Window(tile, 1, 1, 14, 7);
    Window(tile, 1, 8, 14, 7);
    glyphs.push_back(tile);

    CGlyph macro = WrittenPage();
    Stamp(macro, 9, 6, Play);
    glyphs.push_back(macro);

    CGlyph sortAlpha = Blank();
    Stamp(sortAlpha, 1, 1, LetterA);
    Stamp(sortAlpha, 1, 9, LetterZ);
    Stamp(sortAlpha, 8, 1, CStamp{
              "..k..",
              "..k..",
              "..k..",
              "..k..",
              "..k..",
              "..k..",
              "..k..",
              "..k..",
              "..k..",
              "kkkkk",
              ".kkk.",
              "..k..",
          });
    glyphs.push_back(sortAlpha);

    CGlyph sortType = Blank();
    Box(sortType, 1, 1, 4, 4, 'r', 'R');
    Stamp(sortType, 1, 6, CStamp{
              ".nn.",
              "nNNn",
              "nNNn",
              ".nn.",
          });
    Stamp(sortType, 0, 11, CStamp{
              "..b..",
              ".bBb.",
              "bBBBb",
              "bbbbb",
          });
    for (int y : {2, 7, 13})
        HLine(sortType, 7, 14, y, 'K');
    glyphs.push_back(sortType);

    CGlyph sortAccess = Blank();
    Stamp(sortAccess, 0, 0, CStamp{
              "...kkk...",
              ".kkwwwkk.",
              ".kwwkwwk.",
              "kwwwkwwwk",
              "kwwwkkkwk",
              "kwwwwwwwk",
              ".kwwwwwk.",
              ".kkwwwkk.",
              "...kkk...",
          });
    for (int y : {2, 5})
        HLine(sortAccess, 11, 14, y, 'K');
    for (int y : {10, 12, 14})
        HLine(sortAccess, 1, 14, y, 'K');
    glyphs.push_back(sortAccess);

    CGlyph group = Blank();
    Stamp(group, 0, 0, MinusBox);
    HLine(group, 6, 14, 2, 'b');
    for (int y : {5, 7}) {
        HLine(group, 3, 4, y, 'B');
        HLine(group, 6, 13, y, 'd');
    }
    Stamp(group, 0, 9, MinusBox);
    HLine(group, 6, 14, 11, 'b');
    HLine(group, 3, 4, 14, 'B');
    HLine(group, 6, 13, 14, 'd');
    glyphs.push_back(group);

    // Spare images from here on.
    CGlyph newWindow = Blank();
    Window(newWindow, 0, 3, 13, 12);
    Stamp(newWindow, 11, 0, Sparkle);
    glyphs.push_back(newWindow);

    CGlyph arrange = Blank();
    Window(arrange, 0, 0, 16, 15);
    for (int x : {1, 6, 11})
        Box(arrange, x, 10, 4, 3, 'k', 'B');
    glyphs.push_back(arrange);

    CGlyph close = Page();
    Stamp(close, 8, 8, Cross);
    glyphs.push_back(close);

    CGlyph saveAs = Blank();
    Stamp(saveAs, 0, 0, CStamp{
              "kkkkkkkkkkkk",
              "kBkwwwwwwkBk",
              "kBkwwwwwwkBk",
              "kBkwddddwkBk",
              "kBkwwwwwwkBk",
              "kBBkkkkkkBBk",
              "kBBBBBBBBBBk",
              "kBBggggggBBk",
              "kBBgkkgggBBk",
              "kBBgkkgggBBk",
              "kBBggggggBBk",
              "kkkkkkkkkkkk",
          });
    Stamp(saveAs, 8, 8, Pencil);
    glyphs.push_back(saveAs);

    CGlyph preview = WrittenPage();
    Stamp(preview, 7, 7, Magnifier);
    glyphs.push_back(preview);

    CGlyph setup = Printer();
    for (int y = 11; y < GlyphSize; ++y)
        setup[y] = std::string(GlyphSize, '.');
    Stamp(setup, 8, 10, Check);
    glyphs.push_back(setup);

    glyphs.push_back(Rows({
        "................",
        "................",
        "...B............",
        "..BB............",
        ".BBBBBBBBB......",
        "BBBBBBBBBBB.....",
        ".BBB......BBB...",
        "..BB.......BBB..",
        "...B........BB..",
        "............BB..",
        "............BB..",
        "...........BBB..",
        "..........BBB...",
        ".......BBBBB....",
        "......BBBBB.....",
        "................",
    }));

    glyphs.push_back(Rows({
        "...kkkk.........",
        ".kkLLLLkk.......",
        ".kLwwLLLk.......",
        "kLwLLLLLLk......",
        "kLwLLLLLLk......",
        "kLLLLLLLLk......",
        "kLLLLLLLLk......",
        ".kLLLLLLk.......",
        ".kkLLLLkkk......",
        "...kkkk.kKk.....",
        "........kKKk....",
        ".........kKKk...",
        "..........kKKk..",
        "...........kKKk.",
        "............kkk.",
        "................",
    }));

    CGlyph replace = Blank();
    Stamp(replace, 0, 5, LetterA);
    for (int y = 5; y < 11; ++y)
        for (int x = 0; x < 4; ++x)
            if (replace[y][x] == 'b')
                replace[y][x] = 'R';
    Stamp(replace, 5, 4, ArrowRight);
    Stamp(replace, 12, 5, LetterB);
    glyphs.push_back(replace);

    CGlyph selectAll = Blank();
    for (int y = 1; y < 15; ++y)
        for (int x = 0; x < 15; ++x) {
            const bool border = x == 0 || x == 14 || y == 1 || y == 14;
            if (border && (x + y) / 2 % 2 == 0)
                selectAll[y][x] = 'k';
        }
    for (int y : {4, 5, 8, 9, 11, 12})
        HLine(selectAll, 3, y > 10 ? 8 : 11, y, 'B');
    glyphs.push_back(selectAll);

    CGlyph erase = Blank();
    for (int y = 2; y <= 13; ++y)
        for (int x = 2; x <= 13; ++x)
            if (std::abs(x - y) <= 1 || std::abs(x + y - 15) <= 1)
                erase[y][x] = 'R';
    Outline(erase, 'R', 'r');
    glyphs.push_back(erase);

    CGlyph properties = Blank();
    Window(properties, 0, 0, 15, 15);
    for (int y : {3, 7, 11}) {
        Box(properties, 2, y, 3, 3, 'k', 'N');
        HLine(properties, 6, 12, y + 1, 'd');
    }
    glyphs.push_back(properties);

    glyphs.push_back(Rows({
        "................",
        "................",
        "................",
        ".kkkkk..........",
        "kTTTTTkkkkkkkkkk",
        "kttttttttttttttk",
        "kYYYYYYYYYYYYYYk",
        "kYYYYYYYYYYYYYYk",
        "kYYYYYYYYYYYYYYk",
        "kYYYYYYYYYYYYYYk",
        "kYYYYYYYYYYYYYYk",
        "kYYYYYYYYYYYYYYk",
        "kYYYYYYYYYYYYYYk",
        "kkkkkkkkkkkkkkkk",
        "................",
        "................",
    }));

    CGlyph openWith = Blank();
    Window(openWith, 5, 1, 11, 13);
    Stamp(openWith, 0, 5, ArrowRight);
    glyphs.push_back(openWith);

    // Compile: a cog wheel.
    CGlyph cog = Blank();
    for (int y = 0; y < GlyphSize; ++y)
        for (int x = 0; x < GlyphSize; ++x) {
            const double dx = x - 7.5, dy = y - 7.5;
            const double radius = std::sqrt(dx * dx + dy * dy);
            const double angle = std::atan2(dy, dx) + M_PI;
            const bool tooth = std::fmod(angle + M_PI / 8, M_PI / 4) < M_PI / 8;
            if (radius < 2.2)
                continue;
            if (radius < 5.0 || (tooth && radius < 7.0))
                cog[y][x] = 'd';
        }
    Outline(cog, 'd', 'K');
    glyphs.push_back(cog);

    CGlyph statusBar = Blank();
    Window(statusBar, 0, 1, 16, 14);
    HLine(statusBar, 1, 14, 11, 'd');
    HLine(statusBar, 1, 14, 12, 'G');
    HLine(statusBar, 1, 14, 13, 'G');
    for (int x : {9, 12})
        statusBar[12][x] = statusBar[13][x] = 'd';
    glyphs.push_back(statusBar);

    CGlyph toolBar = Blank();
    Window(toolBar, 0, 1, 16, 14);
    HLine(toolBar, 1, 14, 3, 'G');
    HLine(toolBar, 1, 14, 4, 'G');
    HLine(toolBar, 1, 14, 5, 'G');
    HLine(toolBar, 1, 14, 6, 'd');
    const char buttons[] = {'R', 'N', 'B', 'Y'};
    for (int i = 0; i < 4; ++i)
        Box(toolBar, 2 + 3 * i, 3, 2, 3, buttons[i], buttons[i]);
    glyphs.push_back(toolBar);

    CGlyph customize = Blank();
    Box(customize, 0, 1, 13, 7, 'k', 'G');
    for (int i = 0; i < 3; ++i)
        Box(customize, 2 + 3 * i, 3, 2, 3, buttons[i], buttons[i]);
    Stamp(customize, 8, 8, Pencil);
    glyphs.push_back(customize);

    CGlyph exit = Blank();
    Box(exit, 1, 1, 8, 14, 'k', 'a');
    exit[8][6] = 'Y';
    Stamp(exit, 8, 5, ArrowRight);
    glyphs.push_back(exit);

    CGlyph server = Blank();
    Box(server, 2, 1, 8, 14, 'k', 'g');
    for (int y : {3, 5, 7})
        HLine(server, 4, 7, y, 'K');
    server[12][4] = 'N';
    server[12][6] = 'N';
    Stamp(server, 9, 0, Bubble);
    glyphs.push_back(server);

    CGlyph client = Blank();
    Box(client, 0, 3, 11, 9, 'k', 'B');
    Box(client, 1, 4, 9, 7, 'K', 'B');
    HLine(client, 4, 6, 12, 'k');
    HLine(client, 2, 8, 13, 'k');
    Stamp(client, 9, 0, Bubble);
    glyphs.push_back(client);

    return glyphs;
}

CGlyph AppGlyph()
{
    return Rows({
        ".......OOOOOOO..",
        "......OoooooooO.",
        "......OoooooooO.",
        ".bbbbbbbbbboooO.",
        "bBBBBBBBBBBbooO.",
        "bBBwwwwBBBBbooO.",
        "bBBwwBwwBBBbooO.",
        "bBBwwBwwBBBbooO.",
        "bBBwwwwBBBBbOOO.",
        "bBBwwBBBBBBb.OO.",
        "bBBwwBBBBBBb..O.",
        "bBBBBBBBBBBb....",
        ".bBBbbbbbbb.....",
        ".bBb............",
        ".bb.............",
        "................",
    });
}

CGlyph SayGlyph()
{
    CGlyph glyph = Rows({
        "................",
        ".bbbbbbbbbbbb...",
        "bLLLLLLLLLLLLb..",
        "bLddddddddLLLb..",
        "bLLLLLLLLLLLLb..",
        "bLddddddLLLLLb..",
        "bLLLLLLLLLLLLb..",
        "bLddddLLLLLLLb..",
        ".bbLLbbbbbbbb...",
        "..bLb...........",
        ".bLb............",
        ".bb.............",
        "................",
        "................",
        "................",
        "................",
    });
    Stamp(glyph, 8, 7, Pencil);
    return glyph;
}
// clang-format on
