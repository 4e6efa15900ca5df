// Record XML serialization against pugixml on the records the system moves:
// session messages of 1 to 10 KB and the 611-value module configuration.
// Ours reads the text into a record and writes a record as text; pugixml
// parses the same text (alone, and filling a plain struct with the values)
// and prints a parsed document. Prints, after the runs, our time over
// pugixml's.

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FEncStruct.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// The repeated part of a message. The type's and members' names are also the element names that
// fillMessage looks up as text, so a rename here has to be made there too; pugixml would otherwise
// find nothing and quietly give zeros and empty strings.
struct Participant : F_RECORD(Participant) {
    F_MEMBER(int, iId);
    F_MEMBER(FGStr<wchar_t>, sName);
    F_MEMBER(FGStr<wchar_t>, sHost);
    F_MEMBER(bool, bPresenter);
    F_MEMBER(double, dScale);
    F_MEMBER(int, iFlags);
    F_RECORD_END;
};

// One member of nearly every kind that the record code handles here: signed and unsigned numbers,
// text, a time, a GUID, a flag and an array of nested records.
struct SessionMessage : F_RECORD(SessionMessage) {
    F_MEMBER(int, iSession);
    F_MEMBER(unsigned int, iSessionKey);
    F_MEMBER(int, iClientId);
    F_MEMBER(FGStr<wchar_t>, sTopic);
    F_MEMBER(FTime, tStart);
    F_MEMBER(FGUID, gSession);
    F_MEMBER(bool, bRecording);
    // The only part whose size varies: message() adds entries until the text reaches the size
    // wanted.
    F_MEMBER(FArrayOf<Participant>, Participants);
    F_RECORD_END;
};

// The module configuration: 611 members of mixed types, one per line.
struct ModuleConfig : F_RECORD(ModuleConfig) {
    // The types repeat in a cycle of four by index: int, bool, string, double. configuration() and
    // fillConfig() both choose the type from the index modulo 4, so a member added, removed or
    // moved inside the list would shift the rest out of step with them.
    F_MEMBER(int, mSetting0);
    F_MEMBER(bool, mSetting1);
    F_MEMBER(FGStr<wchar_t>, mSetting2);
    F_MEMBER(double, mSetting3);
    F_MEMBER(int, mSetting4);
    F_MEMBER(bool, mSetting5);
    F_MEMBER(FGStr<wchar_t>, mSetting6);
    F_MEMBER(double, mSetting7);
    F_MEMBER(int, mSetting8);
    F_MEMBER(bool, mSetting9);
    F_MEMBER(FGStr<wchar_t>, mSetting10);
    F_MEMBER(double, mSetting11);
    F_MEMBER(int, mSetting12);
    F_MEMBER(bool, mSetting13);
    F_MEMBER(FGStr<wchar_t>, mSetting14);
    F_MEMBER(double, mSetting15);
    F_MEMBER(int, mSetting16);
    F_MEMBER(bool, mSetting17);
    F_MEMBER(FGStr<wchar_t>, mSetting18);
    F_MEMBER(double, mSetting19);
    F_MEMBER(int, mSetting20);
    F_MEMBER(bool, mSetting21);
    F_MEMBER(FGStr<wchar_t>, mSetting22);
    F_MEMBER(double, mSetting23);
    F_MEMBER(int, mSetting24);
    F_MEMBER(bool, mSetting25);
    F_MEMBER(FGStr<wchar_t>, mSetting26);
    F_MEMBER(double, mSetting27);
    F_MEMBER(int, mSetting28);
    F_MEMBER(bool, mSetting29);
    F_MEMBER(FGStr<wchar_t>, mSetting30);
    F_MEMBER(double, mSetting31);
    F_MEMBER(int, mSetting32);
    F_MEMBER(bool, mSetting33);
    F_MEMBER(FGStr<wchar_t>, mSetting34);
    F_MEMBER(double, mSetting35);
    F_MEMBER(int, mSetting36);
    F_MEMBER(bool, mSetting37);
    F_MEMBER(FGStr<wchar_t>, mSetting38);
    F_MEMBER(double, mSetting39);
    F_MEMBER(int, mSetting40);
    F_MEMBER(bool, mSetting41);
    F_MEMBER(FGStr<wchar_t>, mSetting42);
    F_MEMBER(double, mSetting43);
    F_MEMBER(int, mSetting44);
    F_MEMBER(bool, mSetting45);
    F_MEMBER(FGStr<wchar_t>, mSetting46);
    F_MEMBER(double, mSetting47);
    F_MEMBER(int, mSetting48);
    F_MEMBER(bool, mSetting49);
    F_MEMBER(FGStr<wchar_t>, mSetting50);
    F_MEMBER(double, mSetting51);
    F_MEMBER(int, mSetting52);
    F_MEMBER(bool, mSetting53);
    F_MEMBER(FGStr<wchar_t>, mSetting54);
    F_MEMBER(double, mSetting55);
    F_MEMBER(int, mSetting56);
    F_MEMBER(bool, mSetting57);
    F_MEMBER(FGStr<wchar_t>, mSetting58);
    F_MEMBER(double, mSetting59);
    F_MEMBER(int, mSetting60);
    F_MEMBER(bool, mSetting61);
    F_MEMBER(FGStr<wchar_t>, mSetting62);
    F_MEMBER(double, mSetting63);
    F_MEMBER(int, mSetting64);
    F_MEMBER(bool, mSetting65);
    F_MEMBER(FGStr<wchar_t>, mSetting66);
    F_MEMBER(double, mSetting67);
    F_MEMBER(int, mSetting68);
    F_MEMBER(bool, mSetting69);
    F_MEMBER(FGStr<wchar_t>, mSetting70);
    F_MEMBER(double, mSetting71);
    F_MEMBER(int, mSetting72);
    F_MEMBER(bool, mSetting73);
    F_MEMBER(FGStr<wchar_t>, mSetting74);
    F_MEMBER(double, mSetting75);
    F_MEMBER(int, mSetting76);
    F_MEMBER(bool, mSetting77);
    F_MEMBER(FGStr<wchar_t>, mSetting78);
    F_MEMBER(double, mSetting79);
    F_MEMBER(int, mSetting80);
    F_MEMBER(bool, mSetting81);
    F_MEMBER(FGStr<wchar_t>, mSetting82);
    F_MEMBER(double, mSetting83);
    F_MEMBER(int, mSetting84);
    F_MEMBER(bool, mSetting85);
    F_MEMBER(FGStr<wchar_t>, mSetting86);
    F_MEMBER(double, mSetting87);
    F_MEMBER(int, mSetting88);
    F_MEMBER(bool, mSetting89);
    F_MEMBER(FGStr<wchar_t>, mSetting90);
    F_MEMBER(double, mSetting91);
    F_MEMBER(int, mSetting92);
    F_MEMBER(bool, mSetting93);
    F_MEMBER(FGStr<wchar_t>, mSetting94);
    F_MEMBER(double, mSetting95);
    F_MEMBER(int, mSetting96);
    F_MEMBER(bool, mSetting97);
    F_MEMBER(FGStr<wchar_t>, mSetting98);
    F_MEMBER(double, mSetting99);
    F_MEMBER(int, mSetting100);
    F_MEMBER(bool, mSetting101);
    F_MEMBER(FGStr<wchar_t>, mSetting102);
    F_MEMBER(double, mSetting103);
    F_MEMBER(int, mSetting104);
    F_MEMBER(bool, mSetting105);
    F_MEMBER(FGStr<wchar_t>, mSetting106);
    F_MEMBER(double, mSetting107);
    F_MEMBER(int, mSetting108);
    F_MEMBER(bool, mSetting109);
    F_MEMBER(FGStr<wchar_t>, mSetting110);
    F_MEMBER(double, mSetting111);
    F_MEMBER(int, mSetting112);
    F_MEMBER(bool, mSetting113);
    F_MEMBER(FGStr<wchar_t>, mSetting114);
    F_MEMBER(double, mSetting115);
    F_MEMBER(int, mSetting116);
    F_MEMBER(bool, mSetting117);
    F_MEMBER(FGStr<wchar_t>, mSetting118);
    F_MEMBER(double, mSetting119);
    F_MEMBER(int, mSetting120);
    F_MEMBER(bool, mSetting121);
    F_MEMBER(FGStr<wchar_t>, mSetting122);
    F_MEMBER(double, mSetting123);
    F_MEMBER(int, mSetting124);
    F_MEMBER(bool, mSetting125);
    F_MEMBER(FGStr<wchar_t>, mSetting126);
    F_MEMBER(double, mSetting127);
    F_MEMBER(int, mSetting128);
    F_MEMBER(bool, mSetting129);
    F_MEMBER(FGStr<wchar_t>, mSetting130);
    F_MEMBER(double, mSetting131);
    F_MEMBER(int, mSetting132);
    F_MEMBER(bool, mSetting133);
    F_MEMBER(FGStr<wchar_t>, mSetting134);
    F_MEMBER(double, mSetting135);
    F_MEMBER(int, mSetting136);
    F_MEMBER(bool, mSetting137);
    F_MEMBER(FGStr<wchar_t>, mSetting138);
    F_MEMBER(double, mSetting139);
    F_MEMBER(int, mSetting140);
    F_MEMBER(bool, mSetting141);
    F_MEMBER(FGStr<wchar_t>, mSetting142);
    F_MEMBER(double, mSetting143);
    F_MEMBER(int, mSetting144);
    F_MEMBER(bool, mSetting145);
    F_MEMBER(FGStr<wchar_t>, mSetting146);
    F_MEMBER(double, mSetting147);
    F_MEMBER(int, mSetting148);
    F_MEMBER(bool, mSetting149);
    F_MEMBER(FGStr<wchar_t>, mSetting150);
    F_MEMBER(double, mSetting151);
    F_MEMBER(int, mSetting152);
    F_MEMBER(bool, mSetting153);
    F_MEMBER(FGStr<wchar_t>, mSetting154);
    F_MEMBER(double, mSetting155);
    F_MEMBER(int, mSetting156);
    F_MEMBER(bool, mSetting157);
    F_MEMBER(FGStr<wchar_t>, mSetting158);
    F_MEMBER(double, mSetting159);
    F_MEMBER(int, mSetting160);
    F_MEMBER(bool, mSetting161);
    F_MEMBER(FGStr<wchar_t>, mSetting162);
    F_MEMBER(double, mSetting163);
    F_MEMBER(int, mSetting164);
    F_MEMBER(bool, mSetting165);
    F_MEMBER(FGStr<wchar_t>, mSetting166);
    F_MEMBER(double, mSetting167);
    F_MEMBER(int, mSetting168);
    F_MEMBER(bool, mSetting169);
    F_MEMBER(FGStr<wchar_t>, mSetting170);
    F_MEMBER(double, mSetting171);
    F_MEMBER(int, mSetting172);
    F_MEMBER(bool, mSetting173);
    F_MEMBER(FGStr<wchar_t>, mSetting174);
    F_MEMBER(double, mSetting175);
    F_MEMBER(int, mSetting176);
    F_MEMBER(bool, mSetting177);
    F_MEMBER(FGStr<wchar_t>, mSetting178);
    F_MEMBER(double, mSetting179);
    F_MEMBER(int, mSetting180);
    F_MEMBER(bool, mSetting181);
    F_MEMBER(FGStr<wchar_t>, mSetting182);
    F_MEMBER(double, mSetting183);
    F_MEMBER(int, mSetting184);
    F_MEMBER(bool, mSetting185);
    F_MEMBER(FGStr<wchar_t>, mSetting186);
    F_MEMBER(double, mSetting187);
    F_MEMBER(int, mSetting188);
    F_MEMBER(bool, mSetting189);
    F_MEMBER(FGStr<wchar_t>, mSetting190);
    F_MEMBER(double, mSetting191);
    F_MEMBER(int, mSetting192);
    F_MEMBER(bool, mSetting193);
    F_MEMBER(FGStr<wchar_t>, mSetting194);
    F_MEMBER(double, mSetting195);
    F_MEMBER(int, mSetting196);
    F_MEMBER(bool, mSetting197);
    F_MEMBER(FGStr<wchar_t>, mSetting198);
    F_MEMBER(double, mSetting199);
    F_MEMBER(int, mSetting200);
    F_MEMBER(bool, mSetting201);
    F_MEMBER(FGStr<wchar_t>, mSetting202);
    F_MEMBER(double, mSetting203);
    F_MEMBER(int, mSetting204);
    F_MEMBER(bool, mSetting205);
    F_MEMBER(FGStr<wchar_t>, mSetting206);
    F_MEMBER(double, mSetting207);
    F_MEMBER(int, mSetting208);
    F_MEMBER(bool, mSetting209);
    F_MEMBER(FGStr<wchar_t>, mSetting210);
    F_MEMBER(double, mSetting211);
    F_MEMBER(int, mSetting212);
    F_MEMBER(bool, mSetting213);
    F_MEMBER(FGStr<wchar_t>, mSetting214);
    F_MEMBER(double, mSetting215);
    F_MEMBER(int, mSetting216);
    F_MEMBER(bool, mSetting217);
    F_MEMBER(FGStr<wchar_t>, mSetting218);
    F_MEMBER(double, mSetting219);
    F_MEMBER(int, mSetting220);
    F_MEMBER(bool, mSetting221);
    F_MEMBER(FGStr<wchar_t>, mSetting222);
    F_MEMBER(double, mSetting223);
    F_MEMBER(int, mSetting224);
    F_MEMBER(bool, mSetting225);
    F_MEMBER(FGStr<wchar_t>, mSetting226);
    F_MEMBER(double, mSetting227);
    F_MEMBER(int, mSetting228);
    F_MEMBER(bool, mSetting229);
    F_MEMBER(FGStr<wchar_t>, mSetting230);
    F_MEMBER(double, mSetting231);
    F_MEMBER(int, mSetting232);
    F_MEMBER(bool, mSetting233);
    F_MEMBER(FGStr<wchar_t>, mSetting234);
    F_MEMBER(double, mSetting235);
    F_MEMBER(int, mSetting236);
    F_MEMBER(bool, mSetting237);
    F_MEMBER(FGStr<wchar_t>, mSetting238);
    F_MEMBER(double, mSetting239);
    F_MEMBER(int, mSetting240);
    F_MEMBER(bool, mSetting241);
    F_MEMBER(FGStr<wchar_t>, mSetting242);
    F_MEMBER(double, mSetting243);
    F_MEMBER(int, mSetting244);
    F_MEMBER(bool, mSetting245);
    F_MEMBER(FGStr<wchar_t>, mSetting246);
    F_MEMBER(double, mSetting247);
    F_MEMBER(int, mSetting248);
    F_MEMBER(bool, mSetting249);
    F_MEMBER(FGStr<wchar_t>, mSetting250);
    F_MEMBER(double, mSetting251);
    F_MEMBER(int, mSetting252);
    F_MEMBER(bool, mSetting253);
    F_MEMBER(FGStr<wchar_t>, mSetting254);
    F_MEMBER(double, mSetting255);
    F_MEMBER(int, mSetting256);
    F_MEMBER(bool, mSetting257);
    F_MEMBER(FGStr<wchar_t>, mSetting258);
    F_MEMBER(double, mSetting259);
    F_MEMBER(int, mSetting260);
    F_MEMBER(bool, mSetting261);
    F_MEMBER(FGStr<wchar_t>, mSetting262);
    F_MEMBER(double, mSetting263);
    F_MEMBER(int, mSetting264);
    F_MEMBER(bool, mSetting265);
    F_MEMBER(FGStr<wchar_t>, mSetting266);
    F_MEMBER(double, mSetting267);
    F_MEMBER(int, mSetting268);
    F_MEMBER(bool, mSetting269);
    F_MEMBER(FGStr<wchar_t>, mSetting270);
    F_MEMBER(double, mSetting271);
    F_MEMBER(int, mSetting272);
    F_MEMBER(bool, mSetting273);
    F_MEMBER(FGStr<wchar_t>, mSetting274);
    F_MEMBER(double, mSetting275);
    F_MEMBER(int, mSetting276);
    F_MEMBER(bool, mSetting277);
    F_MEMBER(FGStr<wchar_t>, mSetting278);
    F_MEMBER(double, mSetting279);
    F_MEMBER(int, mSetting280);
    F_MEMBER(bool, mSetting281);
    F_MEMBER(FGStr<wchar_t>, mSetting282);
    F_MEMBER(double, mSetting283);
    F_MEMBER(int, mSetting284);
    F_MEMBER(bool, mSetting285);
    F_MEMBER(FGStr<wchar_t>, mSetting286);
    F_MEMBER(double, mSetting287);
    F_MEMBER(int, mSetting288);
    F_MEMBER(bool, mSetting289);
    F_MEMBER(FGStr<wchar_t>, mSetting290);
    F_MEMBER(double, mSetting291);
    F_MEMBER(int, mSetting292);
    F_MEMBER(bool, mSetting293);
    F_MEMBER(FGStr<wchar_t>, mSetting294);
    F_MEMBER(double, mSetting295);
    F_MEMBER(int, mSetting296);
    F_MEMBER(bool, mSetting297);
    F_MEMBER(FGStr<wchar_t>, mSetting298);
    F_MEMBER(double, mSetting299);
    F_MEMBER(int, mSetting300);
    F_MEMBER(bool, mSetting301);
    F_MEMBER(FGStr<wchar_t>, mSetting302);
    F_MEMBER(double, mSetting303);
    F_MEMBER(int, mSetting304);
    F_MEMBER(bool, mSetting305);
    F_MEMBER(FGStr<wchar_t>, mSetting306);
    F_MEMBER(double, mSetting307);
    F_MEMBER(int, mSetting308);
    F_MEMBER(bool, mSetting309);
    F_MEMBER(FGStr<wchar_t>, mSetting310);
    F_MEMBER(double, mSetting311);
    F_MEMBER(int, mSetting312);
    F_MEMBER(bool, mSetting313);
    F_MEMBER(FGStr<wchar_t>, mSetting314);
    F_MEMBER(double, mSetting315);
    F_MEMBER(int, mSetting316);
    F_MEMBER(bool, mSetting317);
    F_MEMBER(FGStr<wchar_t>, mSetting318);
    F_MEMBER(double, mSetting319);
    F_MEMBER(int, mSetting320);
    F_MEMBER(bool, mSetting321);
    F_MEMBER(FGStr<wchar_t>, mSetting322);
    F_MEMBER(double, mSetting323);
    F_MEMBER(int, mSetting324);
    F_MEMBER(bool, mSetting325);
    F_MEMBER(FGStr<wchar_t>, mSetting326);
    F_MEMBER(double, mSetting327);
    F_MEMBER(int, mSetting328);
    F_MEMBER(bool, mSetting329);
    F_MEMBER(FGStr<wchar_t>, mSetting330);
    F_MEMBER(double, mSetting331);
    F_MEMBER(int, mSetting332);
    F_MEMBER(bool, mSetting333);
    F_MEMBER(FGStr<wchar_t>, mSetting334);
    F_MEMBER(double, mSetting335);
    F_MEMBER(int, mSetting336);
    F_MEMBER(bool, mSetting337);
    F_MEMBER(FGStr<wchar_t>, mSetting338);
    F_MEMBER(double, mSetting339);
    F_MEMBER(int, mSetting340);
    F_MEMBER(bool, mSetting341);
    F_MEMBER(FGStr<wchar_t>, mSetting342);
    F_MEMBER(double, mSetting343);
    F_MEMBER(int, mSetting344);
    F_MEMBER(bool, mSetting345);
    F_MEMBER(FGStr<wchar_t>, mSetting346);
    F_MEMBER(double, mSetting347);
    F_MEMBER(int, mSetting348);
    F_MEMBER(bool, mSetting349);
    F_MEMBER(FGStr<wchar_t>, mSetting350);
    F_MEMBER(double, mSetting351);
    F_MEMBER(int, mSetting352);
    F_MEMBER(bool, mSetting353);
    F_MEMBER(FGStr<wchar_t>, mSetting354);
    F_MEMBER(double, mSetting355);
    F_MEMBER(int, mSetting356);
    F_MEMBER(bool, mSetting357);
    F_MEMBER(FGStr<wchar_t>, mSetting358);
    F_MEMBER(double, mSetting359);
    F_MEMBER(int, mSetting360);
    F_MEMBER(bool, mSetting361);
    F_MEMBER(FGStr<wchar_t>, mSetting362);
    F_MEMBER(double, mSetting363);
    F_MEMBER(int, mSetting364);
    F_MEMBER(bool, mSetting365);
    F_MEMBER(FGStr<wchar_t>, mSetting366);
    F_MEMBER(double, mSetting367);
    F_MEMBER(int, mSetting368);
    F_MEMBER(bool, mSetting369);
    F_MEMBER(FGStr<wchar_t>, mSetting370);
    F_MEMBER(double, mSetting371);
    F_MEMBER(int, mSetting372);
    F_MEMBER(bool, mSetting373);
    F_MEMBER(FGStr<wchar_t>, mSetting374);
    F_MEMBER(double, mSetting375);
    F_MEMBER(int, mSetting376);
    F_MEMBER(bool, mSetting377);
    F_MEMBER(FGStr<wchar_t>, mSetting378);
    F_MEMBER(double, mSetting379);
    F_MEMBER(int, mSetting380);
    F_MEMBER(bool, mSetting381);
    F_MEMBER(FGStr<wchar_t>, mSetting382);
    F_MEMBER(double, mSetting383);
    F_MEMBER(int, mSetting384);
    F_MEMBER(bool, mSetting385);
    F_MEMBER(FGStr<wchar_t>, mSetting386);
    F_MEMBER(double, mSetting387);
    F_MEMBER(int, mSetting388);
    F_MEMBER(bool, mSetting389);
    F_MEMBER(FGStr<wchar_t>, mSetting390);
    F_MEMBER(double, mSetting391);
    F_MEMBER(int, mSetting392);
    F_MEMBER(bool, mSetting393);
    F_MEMBER(FGStr<wchar_t>, mSetting394);
    F_MEMBER(double, mSetting395);
    F_MEMBER(int, mSetting396);
    F_MEMBER(bool, mSetting397);
    F_MEMBER(FGStr<wchar_t>, mSetting398);
    F_MEMBER(double, mSetting399);
    F_MEMBER(int, mSetting400);
    F_MEMBER(bool, mSetting401);
    F_MEMBER(FGStr<wchar_t>, mSetting402);
    F_MEMBER(double, mSetting403);
    F_MEMBER(int, mSetting404);
    F_MEMBER(bool, mSetting405);
    F_MEMBER(FGStr<wchar_t>, mSetting406);
    F_MEMBER(double, mSetting407);
    F_MEMBER(int, mSetting408);
    F_MEMBER(bool, mSetting409);
    F_MEMBER(FGStr<wchar_t>, mSetting410);
    F_MEMBER(double, mSetting411);
    F_MEMBER(int, mSetting412);
    F_MEMBER(bool, mSetting413);
    F_MEMBER(FGStr<wchar_t>, mSetting414);
    F_MEMBER(double, mSetting415);
    F_MEMBER(int, mSetting416);
    F_MEMBER(bool, mSetting417);
    F_MEMBER(FGStr<wchar_t>, mSetting418);
    F_MEMBER(double, mSetting419);
    F_MEMBER(int, mSetting420);
    F_MEMBER(bool, mSetting421);
    F_MEMBER(FGStr<wchar_t>, mSetting422);
    F_MEMBER(double, mSetting423);
    F_MEMBER(int, mSetting424);
    F_MEMBER(bool, mSetting425);
    F_MEMBER(FGStr<wchar_t>, mSetting426);
    F_MEMBER(double, mSetting427);
    F_MEMBER(int, mSetting428);
    F_MEMBER(bool, mSetting429);
    F_MEMBER(FGStr<wchar_t>, mSetting430);
    F_MEMBER(double, mSetting431);
    F_MEMBER(int, mSetting432);
    F_MEMBER(bool, mSetting433);
    F_MEMBER(FGStr<wchar_t>, mSetting434);
    F_MEMBER(double, mSetting435);
    F_MEMBER(int, mSetting436);
    F_MEMBER(bool, mSetting437);
    F_MEMBER(FGStr<wchar_t>, mSetting438);
    F_MEMBER(double, mSetting439);
    F_MEMBER(int, mSetting440);
    F_MEMBER(bool, mSetting441);
    F_MEMBER(FGStr<wchar_t>, mSetting442);
    F_MEMBER(double, mSetting443);
    F_MEMBER(int, mSetting444);
    F_MEMBER(bool, mSetting445);
    F_MEMBER(FGStr<wchar_t>, mSetting446);
    F_MEMBER(double, mSetting447);
    F_MEMBER(int, mSetting448);
    F_MEMBER(bool, mSetting449);
    F_MEMBER(FGStr<wchar_t>, mSetting450);
    F_MEMBER(double, mSetting451);
    F_MEMBER(int, mSetting452);
    F_MEMBER(bool, mSetting453);
    F_MEMBER(FGStr<wchar_t>, mSetting454);
    F_MEMBER(double, mSetting455);
    F_MEMBER(int, mSetting456);
    F_MEMBER(bool, mSetting457);
    F_MEMBER(FGStr<wchar_t>, mSetting458);
    F_MEMBER(double, mSetting459);
    F_MEMBER(int, mSetting460);
    F_MEMBER(bool, mSetting461);
    F_MEMBER(FGStr<wchar_t>, mSetting462);
    F_MEMBER(double, mSetting463);
    F_MEMBER(int, mSetting464);
    F_MEMBER(bool, mSetting465);
    F_MEMBER(FGStr<wchar_t>, mSetting466);
    F_MEMBER(double, mSetting467);
    F_MEMBER(int, mSetting468);
    F_MEMBER(bool, mSetting469);
    F_MEMBER(FGStr<wchar_t>, mSetting470);
    F_MEMBER(double, mSetting471);
    F_MEMBER(int, mSetting472);
    F_MEMBER(bool, mSetting473);
    F_MEMBER(FGStr<wchar_t>, mSetting474);
    F_MEMBER(double, mSetting475);
    F_MEMBER(int, mSetting476);
    F_MEMBER(bool, mSetting477);
    F_MEMBER(FGStr<wchar_t>, mSetting478);
    F_MEMBER(double, mSetting479);
    F_MEMBER(int, mSetting480);
    F_MEMBER(bool, mSetting481);
    F_MEMBER(FGStr<wchar_t>, mSetting482);
    F_MEMBER(double, mSetting483);
    F_MEMBER(int, mSetting484);
    F_MEMBER(bool, mSetting485);
    F_MEMBER(FGStr<wchar_t>, mSetting486);
    F_MEMBER(double, mSetting487);
    F_MEMBER(int, mSetting488);
    F_MEMBER(bool, mSetting489);
    F_MEMBER(FGStr<wchar_t>, mSetting490);
    F_MEMBER(double, mSetting491);
    F_MEMBER(int, mSetting492);
    F_MEMBER(bool, mSetting493);
    F_MEMBER(FGStr<wchar_t>, mSetting494);
    F_MEMBER(double, mSetting495);
    F_MEMBER(int, mSetting496);
    F_MEMBER(bool, mSetting497);
    F_MEMBER(FGStr<wchar_t>, mSetting498);
    F_MEMBER(double, mSetting499);
    F_MEMBER(int, mSetting500);
    F_MEMBER(bool, mSetting501);
    F_MEMBER(FGStr<wchar_t>, mSetting502);
    F_MEMBER(double, mSetting503);
    F_MEMBER(int, mSetting504);
    F_MEMBER(bool, mSetting505);
    F_MEMBER(FGStr<wchar_t>, mSetting506);
    F_MEMBER(double, mSetting507);
    F_MEMBER(int, mSetting508);
    F_MEMBER(bool, mSetting509);
    F_MEMBER(FGStr<wchar_t>, mSetting510);
    F_MEMBER(double, mSetting511);
    F_MEMBER(int, mSetting512);
    F_MEMBER(bool, mSetting513);
    F_MEMBER(FGStr<wchar_t>, mSetting514);
    F_MEMBER(double, mSetting515);
    F_MEMBER(int, mSetting516);
    F_MEMBER(bool, mSetting517);
    F_MEMBER(FGStr<wchar_t>, mSetting518);
    F_MEMBER(double, mSetting519);
    F_MEMBER(int, mSetting520);
    F_MEMBER(bool, mSetting521);
    F_MEMBER(FGStr<wchar_t>, mSetting522);
    F_MEMBER(double, mSetting523);
    F_MEMBER(int, mSetting524);
    F_MEMBER(bool, mSetting525);
    F_MEMBER(FGStr<wchar_t>, mSetting526);
    F_MEMBER(double, mSetting527);
    F_MEMBER(int, mSetting528);
    F_MEMBER(bool, mSetting529);
    F_MEMBER(FGStr<wchar_t>, mSetting530);
    F_MEMBER(double, mSetting531);
    F_MEMBER(int, mSetting532);
    F_MEMBER(bool, mSetting533);
    F_MEMBER(FGStr<wchar_t>, mSetting534);
    F_MEMBER(double, mSetting535);
    F_MEMBER(int, mSetting536);
    F_MEMBER(bool, mSetting537);
    F_MEMBER(FGStr<wchar_t>, mSetting538);
    F_MEMBER(double, mSetting539);
    F_MEMBER(int, mSetting540);
    F_MEMBER(bool, mSetting541);
    F_MEMBER(FGStr<wchar_t>, mSetting542);
    F_MEMBER(double, mSetting543);
    F_MEMBER(int, mSetting544);
    F_MEMBER(bool, mSetting545);
    F_MEMBER(FGStr<wchar_t>, mSetting546);
    F_MEMBER(double, mSetting547);
    F_MEMBER(int, mSetting548);
    F_MEMBER(bool, mSetting549);
    F_MEMBER(FGStr<wchar_t>, mSetting550);
    F_MEMBER(double, mSetting551);
    F_MEMBER(int, mSetting552);
    F_MEMBER(bool, mSetting553);
    F_MEMBER(FGStr<wchar_t>, mSetting554);
    F_MEMBER(double, mSetting555);
    F_MEMBER(int, mSetting556);
    F_MEMBER(bool, mSetting557);
    F_MEMBER(FGStr<wchar_t>, mSetting558);
    F_MEMBER(double, mSetting559);
    F_MEMBER(int, mSetting560);
    F_MEMBER(bool, mSetting561);
    F_MEMBER(FGStr<wchar_t>, mSetting562);
    F_MEMBER(double, mSetting563);
    F_MEMBER(int, mSetting564);
    F_MEMBER(bool, mSetting565);
    F_MEMBER(FGStr<wchar_t>, mSetting566);
    F_MEMBER(double, mSetting567);
    F_MEMBER(int, mSetting568);
    F_MEMBER(bool, mSetting569);
    F_MEMBER(FGStr<wchar_t>, mSetting570);
    F_MEMBER(double, mSetting571);
    F_MEMBER(int, mSetting572);
    F_MEMBER(bool, mSetting573);
    F_MEMBER(FGStr<wchar_t>, mSetting574);
    F_MEMBER(double, mSetting575);
    F_MEMBER(int, mSetting576);
    F_MEMBER(bool, mSetting577);
    F_MEMBER(FGStr<wchar_t>, mSetting578);
    F_MEMBER(double, mSetting579);
    F_MEMBER(int, mSetting580);
    F_MEMBER(bool, mSetting581);
    F_MEMBER(FGStr<wchar_t>, mSetting582);
    F_MEMBER(double, mSetting583);
    F_MEMBER(int, mSetting584);
    F_MEMBER(bool, mSetting585);
    F_MEMBER(FGStr<wchar_t>, mSetting586);
    F_MEMBER(double, mSetting587);
    F_MEMBER(int, mSetting588);
    F_MEMBER(bool, mSetting589);
    F_MEMBER(FGStr<wchar_t>, mSetting590);
    F_MEMBER(double, mSetting591);
    F_MEMBER(int, mSetting592);
    F_MEMBER(bool, mSetting593);
    F_MEMBER(FGStr<wchar_t>, mSetting594);
    F_MEMBER(double, mSetting595);
    F_MEMBER(int, mSetting596);
    F_MEMBER(bool, mSetting597);
    F_MEMBER(FGStr<wchar_t>, mSetting598);
    F_MEMBER(double, mSetting599);
    F_MEMBER(int, mSetting600);
    F_MEMBER(bool, mSetting601);
    F_MEMBER(FGStr<wchar_t>, mSetting602);
    F_MEMBER(double, mSetting603);
    F_MEMBER(int, mSetting604);
    F_MEMBER(bool, mSetting605);
    F_MEMBER(FGStr<wchar_t>, mSetting606);
    F_MEMBER(double, mSetting607);
    F_MEMBER(int, mSetting608);
    F_MEMBER(bool, mSetting609);
    // The last index is 610, and 610 % 4 is 2, so the list ends on a string. That makes 153 ints,
    // 153 bools, 153 strings and 152 doubles, 611 in all. configNames() repeats this count as a
    // number and has to change with it.
    F_MEMBER(FGStr<wchar_t>, mSetting610);
    F_RECORD_END;
};

// Builds a message whose narrow text is close to the target length. Participants are added one at
// a time and the record is measured before each, so the result is always longer than the target
// less 200: over 824 characters for 1024, over 10040 for 10240. All values are fixed or follow
// from the index, so each run of the program measures the same text.
SessionMessage message(size_t target)
{
    SessionMessage record;
    record.iSession = 123456;
    record.iSessionKey = 987654321u;
    record.iClientId = 2;
    // The ampersand and the angle bracket cannot stand as they are in XML text, so this value
    // makes the writers escape and the readers unescape.
    record.sTopic = L"Quarterly review & planning <draft>";
    record.tStart = FTime(2024, 5, 1, 10, 0, 0, 0);
    record.gSession = FGUID(0x6f1c2b1e, 0x8a7d, 0x4c3b, 0x2f9e, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f);
    // There is no bound in the loop header; the size check is the only way out. It ends because
    // each pass that goes on adds a participant and so makes the text longer.
    for (int i = 0;; ++i) {
        // The whole record is written again on each pass just to learn its length. That work grows
        // with the square of the number of participants, but it is done while main prepares its
        // records, outside the timed loops.
        FMStr<char> size;
        FEncXmlTools<char>::serializeStructure(record, size, true);
        // Leaves 200 characters of room for the next participant. With a target of 1024, another
        // one is added while the text has at most 824 characters. Since the check comes before the
        // adding, a target below 200 gives a message with no participants.
        if (static_cast<size_t>(size.length()) + 200 > target) {
            break;
        }
        Participant participant;
        participant.iId = 1000 + i;
        // The quotes around Guest are another character that a writer may have to treat specially.
        participant.sName = FGStr<wchar_t>(("User " + std::to_string(i) + " \"Guest\"").c_str());
        participant.sHost = FGStr<wchar_t>(("host-" + std::to_string(i) + ".example.net").c_str());
        // True for participants 0, 5, 10 and so on, so both values of the flag occur once there
        // are two participants.
        participant.bPresenter = i % 5 == 0;
        participant.dScale = 0.75;
        // Multiplies first and then takes the remainder, which spreads the values over 0 to 4095:
        // participant 3 gets 111, and the first to wrap would be 111, with 4107 - 4096 = 11.
        participant.iFlags = i * 37 % 4096;
        record.Participants.ArrayAdd(participant);
    }
    return record;
}

// Fills the members by index instead of by name. This works only as long as Member(i) has the type
// that the index modulo 4 stands for in the declaration above.
ModuleConfig configuration()
{
    ModuleConfig config;
    for (uint32_t i = 0; i < config.MemberCount(); ++i) {
        // A reference to the member inside config, so the assignments below change the record
        // itself and not a copy.
        TFValueBase<FTypeId>& member = config.Member(i);
        switch (i % 4) {
        // Gives numbers of different lengths: 0 for member 0, 4036 for member 4 and 613472 for
        // member 608, the largest, which is well within an int.
        case 0: member.As<int>() = static_cast<int>(i * 1009); break;
        // Gives a mix of both values: members 1 and 5 are true, member 9 is false because 9 is
        // divisible by 3.
        case 1: member.As<bool>() = i % 3 != 0; break;
        case 2:
            // The address holds an ampersand, so each of the 153 strings needs escaping when
            // written and unescaping when read.
            member = FGStr<wchar_t>(("https://relay" + std::to_string(i) + ".example.net/path?a=1&b=2").c_str());
            break;
        // One eighth has an exact binary form, so writing and reading it back involves no
        // rounding.
        default: member.As<double>() = 0.125; break;
        }
    }
    return config;
}

// What pugixml's side fills: the same values in plain C++ types.
struct PlainParticipant {
    int id = 0;
    std::wstring name;
    std::wstring host;
    bool presenter = false;
    double scale = 0;
    int flags = 0;
};

// The plain counterpart of SessionMessage, filled by fillMessage(). The default values are also
// what stays meaningful for an element that is absent, as pugixml then yields zero, false or an
// empty string.
struct PlainMessage {
    int session = 0;
    unsigned int key = 0;
    int client = 0;
    std::wstring topic;
    // The time and the GUID are kept as narrow text, while the record holds them as FTime and
    // FGUID. The pugixml side is therefore not charged for converting these two.
    std::string start;
    std::string guid;
    bool recording = false;
    std::vector<PlainParticipant> participants;
};

// Widens byte by byte, one wchar_t for each char, with no UTF-8 decoding. That is enough for the
// texts built here, which are plain ASCII; a value with other characters would come out wrong. The
// text must be null-terminated, and an empty one gives an empty string.
std::wstring wide(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

// Takes the root element, not the document, and looks each value up by name. A missing child is no
// error in pugixml: it gives an empty node, whose text reads as 0, false or "". A misspelled name
// would thus make this side faster without any failure being seen.
PlainMessage fillMessage(const pugi::xml_node& root)
{
    PlainMessage m;
    m.session = root.child("iSession").text().as_int();
    m.key = root.child("iSessionKey").text().as_uint();
    m.client = root.child("iClientId").text().as_int();
    m.topic = wide(root.child("sTopic").text().get());
    m.start = root.child("tStart").text().get();
    m.guid = root.child("gSession").text().get();
    // pugixml decides by the first character alone: 1, t, T, y and Y count as true, anything else
    // as false.
    m.recording = root.child("bRecording").text().as_bool();
    // Visits only the children with this name, in document order, so the vector keeps the order of
    // the array. With no Participants element the loop simply does not run.
    for (const pugi::xml_node& item : root.child("Participants").children("Participant")) {
        PlainParticipant p;
        p.id = item.child("iId").text().as_int();
        p.name = wide(item.child("sName").text().get());
        p.host = wide(item.child("sHost").text().get());
        p.presenter = item.child("bPresenter").text().as_bool();
        p.scale = item.child("dScale").text().as_double();
        p.flags = item.child("iFlags").text().as_int();
        // Moves the strings into the vector instead of copying them, which spares the pugixml side
        // needless allocations; the local is not used again.
        m.participants.push_back(std::move(p));
    }
    return m;
}

// The configuration's values sorted by type, without their names. Within its vector a value stands
// at its index divided by 4: mSetting9 has 9 % 4 = 1 and becomes flags[2], mSetting610 becomes
// texts[152].
struct PlainConfig {
    std::vector<int> numbers;
    std::vector<bool> flags;
    std::vector<std::wstring> texts;
    std::vector<double> reals;
};

// The element names in declaration order. They are made ahead of time, so that the timed fill
// looks names up but does not also build 611 strings in every iteration. The position of a name is
// its member index, which fillConfig() relies on to choose the type.
std::vector<std::string> configNames()
{
    std::vector<std::string> names;
    // Has to equal the number of members in ModuleConfig. Too small a number would leave settings
    // unread on the pugixml side, too large a one would look up elements that do not exist.
    for (int i = 0; i < 611; ++i) {
        names.push_back("mSetting" + std::to_string(i));
    }
    return names;
}

// Converts one value for each name. pugixml finds a child by walking the siblings from the first
// one, so the name at index i costs about i + 1 comparisons if the elements stand in declaration
// order: 611 * 612 / 2, or 186966, for the whole configuration. Much of the time of the fill case
// for config_611 can come from this walk and not from the conversions.
PlainConfig fillConfig(const pugi::xml_node& root, const std::vector<std::string>& names)
{
    PlainConfig c;
    for (size_t i = 0; i < names.size(); ++i) {
        const pugi::xml_text text = root.child(names[i].c_str()).text();
        // The same cycle as in configuration(): 0 is an int, 1 a bool, 2 a string and the rest a
        // double. The two switches must agree, or the texts would be converted as the wrong type
        // without an error.
        switch (i % 4) {
        case 0: c.numbers.push_back(text.as_int()); break;
        case 1: c.flags.push_back(text.as_bool()); break;
        case 2: c.texts.push_back(wide(text.get())); break;
        default: c.reals.push_back(text.as_double()); break;
        }
    }
    return c;
}

// One input for the benchmarks, in the three forms they need: the record itself for writing, and
// its text in narrow and wide characters for reading. Both texts are made from the same record, so
// the variants work on the same content.
struct Case {
    std::string name;
    // Not owned. It points at a record that is a local of main, which has to live until the last
    // benchmark has run.
    const TFStructuralBase<char>* record;
    std::string narrow;
    std::wstring wide;
    // Tells the pugixml fill which plain struct to use, since it has only the text to go by.
    bool config;
};

// Collects what pugixml prints. The library may hand over its output in several pieces, so each
// call appends; the data comes with a size and need not be null-terminated.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Registers seven benchmarks for one case, three that write and four that read. R must be the
// concrete type behind c.record: writing works through the base class, but reading needs a fresh
// object of the right type to fill.
template <class R>
void registerCase(const Case& c)
{
    // The benchmarks run after this function has returned and reach the case through this pointer,
    // so the case must keep its address until then.
    const Case* x = &c;
    // Wraps one operation into a registered benchmark with the timing loop, so the operations
    // below hold just the work to be measured. The pointer and the operation are captured by
    // value, because the inner lambda is called long after these locals are gone.
    auto reg = [x](const std::string& name, auto fn) {
        // The full name joins operation and case, such as "read/ours_narrow/message_1k".
        // printRatios() puts the same names together to find the times, so the two must keep the
        // same form.
        benchmark::RegisterBenchmark((name + "/" + x->name).c_str(), [x, fn](benchmark::State& state) {
            for (auto _ : state) {
                fn(*x);
            }
            // Counts the narrow length for the wide variants too, though their text takes more
            // bytes in memory. The rates are therefore per character of the same document and can
            // be compared across all variants.
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(x->narrow.size()));
        })->Unit(benchmark::kMicrosecond);
    };

    // The output string is new in each iteration, so its growth from empty is part of the time.
    // The pugixml variant starts from an empty writer in the same way.
    reg("serialize/ours_narrow", [](const Case& k) {
        FMStr<char> out;
        FEncXmlTools<char>::serializeStructure(*k.record, out, true);
        benchmark::DoNotOptimize(out.buffer());
    });
    // The same record as in the narrow variant; only the character type of the output differs.
    reg("serialize/ours_wide", [](const Case& k) {
        FMStr<wchar_t> out;
        FEncXmlTools<wchar_t>::serializeStructure(*k.record, out, true);
        benchmark::DoNotOptimize(out.buffer());
    });
    // A pugixml document cannot be copied, but the lambda holding it is copied on its way into the
    // registration. Shared ownership allows that and keeps the document alive after this function
    // returns.
    auto parsed = std::make_shared<pugi::xml_document>();
    // Parsed once here, outside the timing, so the variant below measures printing only.
    // load_buffer works on a copy of its own and leaves the case's text unchanged for the other
    // variants.
    parsed->load_buffer(c.narrow.data(), c.narrow.size());
    reg("serialize/pugixml", [parsed](const Case&) {
        StringWriter writer;
        // Raw format leaves out indentation and line breaks, so no time goes into extra white
        // space. Printing starts from the root element and not from the document.
        parsed->document_element().print(writer, "", pugi::format_raw);
        benchmark::DoNotOptimize(writer.out.data());
    });

    // A new record for each iteration, so every read starts from the same state and nothing is
    // left from the one before. Constructing and destroying the record are timed as well, which
    // weighs most for the 611 members of the configuration.
    reg("read/ours_narrow", [](const Case& k) {
        R record;
        // A read that fails could stop early and look fast, so the program ends instead of
        // reporting a time that means nothing.
        if (!FEncXmlTools<char>::deserializeStructure(record, k.narrow.c_str())) {
            std::abort();
        }
        benchmark::DoNotOptimize(&record);
    });
    // Reads the wide text of the same case into the same type, so the difference from the narrow
    // variant comes from the character type.
    reg("read/ours_wide", [](const Case& k) {
        R record;
        if (!FEncXmlTools<wchar_t>::deserializeStructure(record, k.wide.c_str())) {
            std::abort();
        }
        benchmark::DoNotOptimize(&record);
    });
    // Builds the document tree and drops it again without converting any value to a number or a
    // wide string. It is thus less work than filling a record, and serves as a stricter mark to
    // compare with.
    reg("read/pugixml_parse", [](const Case& k) {
        pugi::xml_document xml;
        benchmark::DoNotOptimize(xml.load_buffer(k.narrow.data(), k.narrow.size()));
    });
    // A static can be used in the lambda below without being captured, and it outlives this call.
    // Each instance of the template has its own list, made the first time that instance is called,
    // so the two message cases after the first reuse it.
    static const std::vector<std::string> names = configNames();
    // The fair counterpart to reading a record: parse the text, then bring the values into plain
    // members. The result is handed to DoNotOptimize so that the compiler cannot drop the filling
    // as unused.
    reg("read/pugixml_fill", [](const Case& k) {
        pugi::xml_document xml;
        xml.load_buffer(k.narrow.data(), k.narrow.size());
        if (k.config) {
            PlainConfig config = fillConfig(xml.document_element(), names);
            benchmark::DoNotOptimize(&config);
        } else {
            PlainMessage message = fillMessage(xml.document_element());
            benchmark::DoNotOptimize(&message);
        }
    });
}

// Prints up to 20 lines, five pairs for each of the four cases. A pair for which no ratio is to be
// had is passed over, so the table holds only what was measured.
void printRatios(const FBench::RatioReporter& times, const std::vector<Case>& cases)
{
    // Both of our readers are set against the full pugixml fill; the narrow one is also set
    // against the bare parse, where pugixml does less. Both of our writers are set against the one
    // pugixml print, which produces narrow text.
    const struct {
        const char* ours;
        const char* theirs;
    } pairs[] = {
        {"read/ours_narrow", "read/pugixml_fill"},
        {"read/ours_wide", "read/pugixml_fill"},
        {"read/ours_narrow", "read/pugixml_parse"},
        {"serialize/ours_narrow", "serialize/pugixml"},
        {"serialize/ours_wide", "serialize/pugixml"},
    };
    std::printf("\nTime ratio, ours / pugixml (below 1: ours is faster)\n");
    for (const Case& c : cases) {
        for (const auto& p : pairs) {
            // Each side is the operation's name, a slash and the case's name, exactly as
            // registerCase() composed them. A case or operation renamed in one place only would
            // vanish from the table without a message.
            if (const auto r = times.ratio(std::string(p.ours) + "/" + c.name, std::string(p.theirs) + "/" + c.name)) {
                std::printf("  %-12s %-22s / %-20s %6.2f\n", c.name.c_str(), p.ours, p.theirs, *r);
            }
        }
    }
}

}  // namespace

// The records live here because the cases point at them and the benchmarks run inside the final
// call. None of them may be moved into the setup lambda, whose locals would be gone before the
// first run.
int main(int argc, char** argv)
{
    // The targets are approximate, which is why the real sizes are printed during setup.
    const SessionMessage small = message(1024);
    const SessionMessage medium = message(4096);
    const SessionMessage large = message(10240);
    const ModuleConfig config = configuration();
    // Empty until setup runs. Both lambdas given to runBenchmarks refer to it, setup to fill it
    // and the ratio printer to go through the names, and it outlives them as a local of main.
    std::vector<Case> cases;
    // Cases are registered by address: the vector is filled once and never grows after.
    auto setup = [&] {
        // Makes both texts of a record and stores them with its address. The record is taken by
        // reference, so the address kept is that of main's object; the argument must never be a
        // temporary.
        auto add = [&](const std::string& name, const TFStructuralBase<char>& record, bool isConfig) {
            FMStr<char> narrow;
            FEncXmlTools<char>::serializeStructure(record, narrow, true);
            FMStr<wchar_t> wideText;
            FEncXmlTools<wchar_t>::serializeStructure(record, wideText, true);
            // The lengths are passed along, so the texts are copied whole without searching for
            // the terminator, and the case no longer depends on the two local strings.
            cases.push_back({name, &record, std::string(narrow.c_str(), static_cast<size_t>(narrow.length())),
                             std::wstring(wideText.c_str(), static_cast<size_t>(wideText.length())), isConfig});
        };
        // The order of these four calls fixes the indices used for the registration below.
        add("message_1k", small, false);
        add("message_4k", medium, false);
        add("message_10k", large, false);
        add("config_611", config, true);
        // Shows the narrow sizes before the results, the same numbers that the reported byte rates
        // are based on.
        for (const Case& c : cases) {
            std::printf("%s: %zu bytes\n", c.name.c_str(), c.narrow.size());
        }
        // The type given must match the record stored at that index. It cannot be checked by the
        // compiler, because the case holds only a base pointer; with the wrong one, the text of
        // one record would be read into another type.
        registerCase<SessionMessage>(cases[0]);
        registerCase<SessionMessage>(cases[1]);
        registerCase<SessionMessage>(cases[2]);
        registerCase<ModuleConfig>(cases[3]);
    };
    // Setup has to be run before the benchmarks are, since until then none of this program's cases
    // are registered. The ratio printer needs the filled list as well, so it can only be of use
    // after that.
    return FBench::runBenchmarks(
        argc, argv, [&cases](const FBench::RatioReporter& times) { printRatios(times, cases); }, setup);
}
