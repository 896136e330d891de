#pragma once

// Identifiers of Palaver's resources and commands. Menus, toolbars, the string
// table, icons and settings refer to these numbers, and saved toolbar
// customisations store them, so a value never changes once released. Where one
// number serves two resources of different kinds, each has its own name.

// Resources of the program.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDP_OLE_INIT_FAILED = 100;   // string: embedding support failed to start
constexpr int IDR_POPUP_EDIT = 119;        // edit context menu of the chat view
constexpr int IDS_TOOLBAR_STANDARD = 124;  // name of the standard toolbar
constexpr int IDS_TOOLBAR_CUSTOMIZE = 125; // text of the customise command
constexpr int IDR_MAINFRAME = 128;         // menu, accelerators, icon, toolbar, title
constexpr int IDR_MAINFRAME_256 = 129;     // standard toolbar with 24-bit images
constexpr int IDS_WINDOWS_MANAGER = 132;   // menu text of the window-manager command
constexpr int IDI_SAY_WND = 167;           // say-pane icon, 16 colours
constexpr int IDI_SAY_WND_HC = 168;        // say-pane icon, high colour
constexpr int IDR_POPUP_EXPLORER = 174;    // explorer context menu (customisable only)
constexpr int IDR_MENU_IMAGES = 179;       // menu-image toolbar and its 16-colour strip
constexpr int IDB_MENU_IMAGES_24 = 180;    // the menu-image strip in 24-bit colour
constexpr int IDS_EXPLORER = 305;          // name under which menu 174 is registered
constexpr int IDS_EDIT_MENU = 306;         // name under which menu 119 is registered
constexpr int IDD_DLGSERVER = 310;
constexpr int IDD_DLGCLIENT = 311;

// Menu and accelerator table 7 belong to in-place editing of embedded objects,
// which the toolkit does not offer; the number stays reserved and names no data.
constexpr int IDR_PalaverTYPE_CNTR_IP = 7;

// Controls of the connection dialogs.
constexpr int IDC_EDIT_PORT = 1002;
constexpr int IDC_EDIT_HOST = 1003;

// Commands of the program. None of them but ID_FILE_RECONNECT and ID_VIEW_SEARCH_HISTORY
// has a string, so the others show no status prompt or tooltip of their own.
constexpr int ID_VIEW_CUSTOMIZE = 126;
constexpr int ID_WINDOW_MANAGER = 131;
constexpr int ID_PROPERTIES = 135; // explorer context menu
constexpr int ID_OPEN = 136;
constexpr int ID_OPEN_WITH = 137;
constexpr int ID_DUMMY_COMPILE = 138;
constexpr int ID_SORTING_GROUPBYTYPE = 145; // menu-image toolbar only
constexpr int ID_SORTING_SORTALPHABETIC = 146;
constexpr int ID_SORTING_SORTBYTYPE = 147;
constexpr int ID_SORTING_SORTBYACCESS = 148;
constexpr int ID_VIEW_SAYWND = 150; // control identifier of the say pane
constexpr int ID_TOOLS_MACRO = 181;
constexpr int ID_LOOK_WIN_2000 = 210;
constexpr int ID_LOOK_OFFICE_XP = 211;
constexpr int ID_LOOK_WIN_XP = 212;
constexpr int ID_LOOK_OFFICE_2003 = 213;
constexpr int ID_LOOK_VS_2005 = 214;
constexpr int ID_LOOK_OFFICE_2007_BLUE = 215;
constexpr int ID_LOOK_OFFICE_2007_BLACK = 216;
constexpr int ID_LOOK_OFFICE_2007_SILVER = 217;
constexpr int ID_LOOK_OFFICE_2007_AQUA = 218;
constexpr int ID_FILE_NEW_CLIENT = 32773;
constexpr int ID_SAY = 32774; // send button of the say pane
constexpr int ID_FILE_NEW_SERVER = 32775;
constexpr int ID_FILE_RECONNECT = 32776;      // a client window connects again
constexpr int ID_VIEW_SEARCH_HISTORY = 32777; // the window that searches what was shown

// Standard commands shared with the framework layer.
constexpr int ID_SEPARATOR = 0; // toolbar separator, status-bar message pane
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_FILE_CLOSE = 57602;
constexpr int ID_FILE_SAVE = 57603;
constexpr int ID_FILE_SAVE_AS = 57604;
constexpr int ID_FILE_PAGE_SETUP = 57605;
constexpr int ID_FILE_PRINT_SETUP = 57606;
constexpr int ID_FILE_PRINT = 57607;
constexpr int ID_FILE_PRINT_DIRECT = 57608;
constexpr int ID_FILE_PRINT_PREVIEW = 57609;
constexpr int ID_FILE_MRU_FIRST = 57616;
constexpr int ID_FILE_MRU_FILE1 = 57616;
constexpr int ID_FILE_MRU_LAST = 57631;
constexpr int ID_EDIT_CLEAR = 57632;
constexpr int ID_EDIT_CLEAR_ALL = 57633;
constexpr int ID_EDIT_COPY = 57634;
constexpr int ID_EDIT_CUT = 57635;
constexpr int ID_EDIT_FIND = 57636;
constexpr int ID_EDIT_PASTE = 57637;
constexpr int ID_EDIT_PASTE_LINK = 57638;
constexpr int ID_EDIT_PASTE_SPECIAL = 57639;
constexpr int ID_EDIT_REPEAT = 57640;
constexpr int ID_EDIT_REPLACE = 57641;
constexpr int ID_EDIT_SELECT_ALL = 57642;
constexpr int ID_EDIT_UNDO = 57643;
constexpr int ID_EDIT_REDO = 57644;
constexpr int ID_WINDOW_NEW = 57648;
constexpr int ID_WINDOW_ARRANGE = 57649;
constexpr int ID_WINDOW_CASCADE = 57650;
constexpr int ID_WINDOW_TILE_HORZ = 57651;
constexpr int ID_WINDOW_TILE_VERT = 57652;
constexpr int ID_WINDOW_SPLIT = 57653;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;
constexpr int ID_NEXT_PANE = 57680;
constexpr int ID_PREV_PANE = 57681;
constexpr int ID_OLE_INSERT_NEW = 57856;
constexpr int ID_OLE_EDIT_LINKS = 57857;
constexpr int ID_OLE_EDIT_CONVERT = 57858;
constexpr int ID_OLE_EDIT_PROPERTIES = 57860;
constexpr int ID_OLE_VERB_FIRST = 57872; // the table carries the first four verbs
constexpr int ID_VIEW_TOOLBAR = 59392;
constexpr int ID_VIEW_STATUS_BAR = 59393;

// Status-bar indicators.
constexpr int ID_INDICATOR_EXT = 59136;
constexpr int ID_INDICATOR_CAPS = 59137;
constexpr int ID_INDICATOR_NUM = 59138;
constexpr int ID_INDICATOR_SCRL = 59139;
constexpr int ID_INDICATOR_OVR = 59140;
constexpr int ID_INDICATOR_REC = 59141;

// Control identifiers of the main frame's bars.
constexpr int AFX_IDW_TOOLBAR = 59392; // the standard toolbar
constexpr int AFX_IDW_STATUS_BAR = 59393;
constexpr int AFX_IDW_MENUBAR = 59398;
constexpr int ID_USER_TOOLBAR_FIRST = 59432; // ten user-defined toolbars
constexpr int ID_USER_TOOLBAR_LAST = 59441;

// Standard strings.
constexpr int AFX_IDS_APP_TITLE = 57344;
constexpr int AFX_IDS_IDLEMESSAGE = 57345;
constexpr int AFX_IDS_SCSIZE = 61184; // prompts of the window system menu
constexpr int AFX_IDS_SCMOVE = 61185;
constexpr int AFX_IDS_SCMINIMIZE = 61186;
constexpr int AFX_IDS_SCMAXIMIZE = 61187;
constexpr int AFX_IDS_SCNEXTWINDOW = 61188;
constexpr int AFX_IDS_SCPREVWINDOW = 61189;
constexpr int AFX_IDS_SCCLOSE = 61190;
constexpr int AFX_IDS_SCRESTORE = 61202;
constexpr int AFX_IDS_SCTASKLIST = 61203;
constexpr int AFX_IDS_MDICHILD = 61215; // prompt of a window in a window list
constexpr int AFX_IDS_PREVIEW_CLOSE = 61445;
